/*
 * Table-driven checks of the URI rules, with no server involved. Printer names go through the
 * replaceable printerNameFromURI, and job ids through a Request whose groups are filled by hand.
 * The tables concentrate on the edges: repeated or empty markers, line ends, broken escapes, signs
 * and the 32-bit limit.
 */
#include "ipp/uri.hpp"

#include <gtest/gtest.h>

#include "ipp/tags.hpp"
#include "testing/ippwire/ippwire.hpp"

namespace ipp {
namespace {

using testing_ippwire::MakeAttr;

// Error texts are compared in full, so rewording a message in the implementation breaks these
// cases.
TEST(PrinterNameFromURI, Rules) {
  // The base holds no "/printers/" itself, so only the part each case appends can match.
  const std::string base = "http://127.0.0.1:9167/ipp/srv_9164/4f6666696365";
  struct Case {
    std::string uri;
    std::string want;  // the name, or "error: ..."
  };
  // "Office%2520A" shows both decoding steps: "%25" turns into "%", giving "Office%20A", and the
  // escape then becomes a blank.
  const Case cases[] = {
      {base + "/printers/Office", "Office"},
      {base + "/printers/Office%2520A", "Office A"},
      {base + "/printers/Office+A", "Office A"},
      {base + "/printers/Office%20A/", "Office A"},
      {base + "/printers/a/printers/b", "b"},
      {base + "/printers/a/printers/", "a"},  // the last one is followed by nothing
      {base + "/printers/a/printers//x", "a"},
      {base + "/printers/q?x=1", "q?x=1"},
      {"/printers/%41%62", "Ab"},
      {"/printers/\n", "\n"},
      {"x\n/printers/a",
       "error: badly formed printer uri: \"x\\n/printers/a\". Doesn't match \"^.*/printers/([^/]+)\""},
      {"/printers/a\n/printers/b", "a\n"},  // "." stops at the line end, "[^/]" does not
      {base + "/printers/",
       "error: badly formed printer uri: \"" + base + "/printers/\". Doesn't match \"^.*/printers/([^/]+)\""},
      {"", "error: badly formed printer uri: \"\". Doesn't match \"^.*/printers/([^/]+)\""},
      {"/printers/Bad%zzName",
       "error: failed to unescaped printer name in URI, err : invalid URL escape \"%zz\", name : Bad%zzName"},
      {"/printers/Bad%2",
       "error: failed to unescaped printer name in URI, err : invalid URL escape \"%2\", name : Bad%2"},
      {"/printers/Bad%", "error: failed to unescaped printer name in URI, err : invalid URL escape \"%\", name : Bad%"},
      // "%25" becomes "%" before decoding, so "%2541" is "A".
      {"/printers/%2541", "A"},
  };
  for (const auto& c : cases) {
    // Adds the URI to a failure message, since all cases share one expectation.
    SCOPED_TRACE(c.uri);
    auto r = printerNameFromURI(c.uri);
    // Folds both outcomes into one string, so a name where an error is wanted fails, and the
    // reverse too.
    EXPECT_EQ(r.err ? "error: " + r.err.Text() : r.value, c.want);
  }
}

TEST(PrinterNameFromURI, LongestURI) {
  // The longest text a value can carry, a single name segment and many "/printers/" markers.
  const std::string prefix = "http://127.0.0.1:9167/printers/";
  // The prefix has 31 bytes, which leaves 32736 for the name.
  std::string one = prefix + std::string(32767 - prefix.size(), 'n');
  ASSERT_EQ(one.size(), 32767u);
  auto r = printerNameFromURI(one);
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  EXPECT_EQ(r.value.size(), 32767 - prefix.size());

  // 3276 markers fit, making 32760 bytes, and the resize below adds seven slashes. Every marker is
  // then followed by "/", so the search has to step back through all of them before it gives up.
  std::string many;
  while (many.size() + 10 <= 32767) many += "/printers/";
  many.resize(32767, '/');
  EXPECT_FALSE(printerNameFromURI(many).Ok());
  // The last marker starts at 32750, and "/jobs/1" adds 7 bytes, so the expected size is 32757.
  EXPECT_EQ(jobURIFromPrinterURI(many, 1).size(), many.rfind("/printers/") + 7);
}

// Covers the precedence of "job-id" over "job-uri", then the number syntax. 2147483648 is one
// above the largest int32_t and gives no id, while a job id of 0 is a valid result and differs
// from nullopt.
TEST(GetReqJobID, Rules) {
  struct Case {
    const char* name;
    std::vector<AttrPtr> op;
    std::vector<AttrPtr> job;
    std::optional<int32_t> want;
  };
  const Case cases[] = {
      {"job-id beats job-uri",
       {MakeAttr("job-id", TagInteger, {int32_t{7}}), MakeAttr("job-uri", TagURI, {"ipp://h/jobs/9"})},
       {},
       7},
      {"job-uri alone", {MakeAttr("job-uri", TagURI, {"ipp://h/jobs/12"})}, {}, 12},
      {"job-uri with more path", {MakeAttr("job-uri", TagURI, {"ipp://h/jobs/12/documents/1"})}, {}, 12},
      {"job-uri with a sign", {MakeAttr("job-uri", TagURI, {"ipp://h/jobs/-3"})}, {}, -3},
      {"job-uri not a number", {MakeAttr("job-uri", TagURI, {"ipp://h/jobs/abc"})}, {}, std::nullopt},
      {"job-uri with two signs", {MakeAttr("job-uri", TagURI, {"ipp://h/jobs/--3"})}, {}, std::nullopt},
      {"job-uri too large", {MakeAttr("job-uri", TagURI, {"ipp://h/jobs/2147483648"})}, {}, std::nullopt},
      {"job-uri ending in /jobs/", {MakeAttr("job-uri", TagURI, {"ipp://h/jobs/5/jobs/"})}, {}, 5},
      {"job-id in the job group only", {}, {MakeAttr("job-id", TagInteger, {int32_t{7}})}, std::nullopt},
      {"job-id without a value", {MakeAttr("job-id", TagInteger, {})}, {}, std::nullopt},
      {"job-id 16-bit and native zero", {MakeAttr("job-id", TagInteger, {int16_t{4}})}, {}, 4},
      {"job-id native zero", {MakeAttr("job-id", TagInteger, {int64_t{0}})}, {}, 0},
      {"job-id a text, job-uri not consulted",
       {MakeAttr("job-id", TagInteger, {"7"}), MakeAttr("job-uri", TagURI, {"/jobs/9"})},
       {},
       std::nullopt},
      {"nothing", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.OperationAttrGroup.Attrs = c.op;
    // Filled so that a "job-id" found only in the job group can be shown to have no effect.
    r.JobAttrGroup.Attrs = c.job;
    EXPECT_EQ(getReqJobID(r), c.want);
  }
}

// The job URI keeps what stands before the last marker, so an earlier "/printers/a" survives.
TEST(JobURIFromPrinterURI, Rules) {
  EXPECT_EQ(jobURIFromPrinterURI("http://127.0.0.1:9167/ipp/s_9164/70/printers/Office", 7),
            "http://127.0.0.1:9167/ipp/s_9164/70/jobs/7");
  EXPECT_EQ(jobURIFromPrinterURI("ipp://h/printers/a/printers/b", 1), "ipp://h/printers/a/jobs/1");
  // Without a marker the prefix is empty and the host is dropped too.
  EXPECT_EQ(jobURIFromPrinterURI("ipp://h/queue", 3), "/jobs/3");
  EXPECT_EQ(jobURIFromPrinterURI("", 3), "/jobs/3");
}

}  // namespace
}  // namespace ipp
