/*
 * Pins the texts that codes, requests and jobs turn into, since log lines depend on their exact
 * form. Most tests run a table of cases through one function and compare whole strings, with the
 * edge cases kept next to the ordinary ones. Beside the name tables they cover the lookup of job
 * template attributes and the log fields and printed form of Job. Requests are built in memory, so
 * no connection or print server is needed.
 */
#include "ipp/names.hpp"

#include <gtest/gtest.h>

#include "ipp/job.hpp"
#include "ipp/tags.hpp"
#include "testing/ippwire/ippwire.hpp"

namespace ipp {
namespace {

using testing_ippwire::MakeAttr;

// A map silently drops a repeated key, so a count that is too low reveals a duplicate as well as a
// lost row. Adding a row means raising the number here. The 63 descriptions exceed the 56 names by
// the seven codes that have no name.
TEST(Names, TablesHoldEveryEntry) {
  EXPECT_EQ(statusName().size(), 56u);
  EXPECT_EQ(statusDescription().size(), 63u);
  EXPECT_EQ(opDescription().size(), 86u);
  EXPECT_EQ(jobStateDescription().size(), 7u);
  EXPECT_EQ(printerStateDescription().size(), 3u);
  EXPECT_EQ(resDescription().size(), 2u);
  EXPECT_EQ(tagName().size(), 35u);
  EXPECT_EQ(jobTemplateTags().size(), 34u);
}

// The cases cover padding to two digits, codes longer than that, holes inside a table, codes just
// past the end of a range and a negative operation code.
TEST(Names, DescribeForms) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {opDescribe(0x0002), "<0x02:Print-Job>"},
      {opDescribe(0x000B), "<0x0B:Get-Printer-Attributes>"},
      {opDescribe(0x000F), "<0x0F:UNKNOWN>"},
      {opDescribe(0x0032), "<0x32:UNKNOWN>"},
      {opDescribe(0x004A), "<0x4A:Get-Next-Document-Data>"},
      {opDescribe(0x400F), "<0x400F:CUPS-Get-PPD>"},
      {opDescribe(-1), "<0xFFFF:UNKNOWN>"},
      {statusDescribe(0x0400), "<0x400:client-error-bad-request>"},
      {statusDescribe(0x0280), "<0x280:cups-see-other>"},
      {statusDescribe(0x049D), "<0x49D:cups-error-account-closed @deprecate@>"},
      {statusDescribe(0x0501), "<0x501:server-error-Operation-not-supported>"},
      {statusDescribe(0x1002), "<0x1002:cups-upgrade-required - TLS upgrade required>"},
      {statusDescribe(0x0421), "<0x421:UNKNOWN>"},
      {jobStateDescribe(9), "<0x09:completed>"},
      {jobStateDescribe(2), "<0x02:UNKNOWN>"},
      {printerStateDescribe(3), "<0x03:idle>"},
      {tagDescribe(TagDate), "<0x31:date>"},
      {tagDescribe(TagMemberName), "<0x4A:membername>"},
      {tagDescribe(0x50), "<0x50:UNKNOWN>"},
      {tagDescribe(static_cast<Tag>(0x80)), "<0x80:UNKNOWN>"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports all the rows that differ.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Names, StatusNameAndOperationDescription) {
  Response resp;
  resp.StatusCode = 0x041B;
  EXPECT_EQ(resp.GetIPPStatusName(), "StatusErrorDocumentUnprintable");
  resp.StatusCode = 0x0280;  // described, but without a name
  EXPECT_EQ(resp.GetIPPStatusName(), "UNKNOWN");
  resp.StatusCode = 0x1000;
  EXPECT_EQ(resp.GetIPPStatusName(), "StatusErrorCupsAuthenticationCanceled");
  // Ties the constants to their numbers; the lookups above use literal codes and would not notice
  // a changed constant.
  EXPECT_EQ(StatusErrorBadRequest, 0x0400);
  EXPECT_EQ(StatusErrorDocumentUnprintable, 0x041B);

  Request req;
  req.OperationID = OpGetJobs;
  EXPECT_EQ(req.GetIPPOperationDescription(), "Get-Jobs");
  req.OperationID = 0x000F;
  EXPECT_EQ(req.GetIPPOperationDescription(), "UNKNOWN");
}

// The refused versions include one above the list (2.3), one inside its range but not listed (1.2)
// and a negative major number.
TEST(Names, SupportedVersions) {
  struct Case {
    VersionNumber v;
    bool want;
  };
  const Case cases[] = {{{1, 0}, true},  {{1, 1}, true},  {{2, 0}, true},  {{2, 1}, true},  {{2, 2}, true},
                        {{2, 3}, false}, {{3, 0}, false}, {{0, 0}, false}, {{1, 2}, false}, {{-1, 0}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(kit::Sprintf("%d.%d", c.v.Major, c.v.Minor));
    EXPECT_EQ(isSupportedVersion(c.v), c.want);
  }
}

// The name is looked up as it stands first, and if that misses, once more with one suffix removed.
// "finishings-supported" is found through "finishings", while "number-up-default-supported" loses
// just "-supported", and "number-up-default" is not found either.
TEST(Names, JobTemplateLookup) {
  struct Case {
    const char* name;
    bool found;
    Tag tag;
    bool setOf;
  };
  const Case cases[] = {
      {"sides-default", true, TagKeyword, false},     // found itself
      {"finishings-supported", true, TagEnum, true},  // stripped to "finishings"
      {"copies-supported", true, TagRange, false},    // a range, through "copies"
      {"media-supported", true, TagKeyword, true},    // found directly
      {"media-col-default", true, TagBeginCollection, false},
      {"printer-uri-supported", true, TagURI, true},
      {"printer-state", false, 0, false},
      {"-default", false, 0, false},  // strips to the empty name
      {"media-col-supported", true, TagBeginCollection, true},
      {"number-up-default-supported", false, 0, false},  // only one suffix is stripped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tagSetOfFromJTName(c.name);
    // ASSERT and not EXPECT: a mismatch leaves the test, so an empty result is never dereferenced
    // below.
    ASSERT_EQ(got.has_value(), c.found);
    // Both sides agree that the name is unknown, so there is no tag to compare.
    if (!got) continue;
    EXPECT_EQ(got->tag, c.tag);
    EXPECT_EQ(got->setOf, c.setOf);
  }
  // The hyphen belongs to the suffix: "-default" is all suffix and leaves an empty name, while
  // "default" and "supported" have no hyphen and stay whole.
  EXPECT_EQ(rootJTName("-default"), "");
  EXPECT_EQ(rootJTName("default"), "default");  // shorter than 8 bytes
  EXPECT_EQ(rootJTName("x-supported"), "x");
  EXPECT_EQ(rootJTName("supported"), "supported");
}

// The expected texts have their keys in alphabetical order, not in the order in which logFields
// sets them.
TEST(Names, RequestLogFields) {
  struct Case {
    const char* name;
    std::vector<AttrPtr> op;
    bool withHTTP;
    std::string clientType;
    std::string want;
  };
  const Case cases[] = {
      {"Print-Job without a job id",
       {MakeAttr("printer-uri", TagURI, {"http://h/printers/p"})},
       true,
       "windows",
       R"({"clientType":"windows","requestID":5,"requestURI":"/ipp/h_9164/70/printers/p?x=1"})"},
      {"job id from the job-uri",
       {MakeAttr("job-uri", TagURI, {"http://h/jobs/12"})},
       false,
       "",
       R"({"jobID":12,"requestID":5})"},
      {"job-id beats job-uri",
       {MakeAttr("job-id", TagInteger, {int16_t{7}}), MakeAttr("job-uri", TagURI, {"http://h/jobs/9"})},
       false,
       "",
       R"({"jobID":7,"requestID":5})"},
      {"job-id that is no integer",
       {MakeAttr("job-id", TagInteger, {"7"}), MakeAttr("job-uri", TagURI, {"http://h/jobs/9"})},
       false,
       "",
       R"({"requestID":5})"},
      {"job-uri without a number",
       {MakeAttr("job-uri", TagURI, {"http://h/jobs/abc"})},
       false,
       "",
       R"({"requestID":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.RequestID = 5;
    r.OperationAttrGroup.Attrs = c.op;
    r.ClientType = c.clientType;
    // Otherwise the HTTP side stays null, which must leave out requestURI and not crash.
    if (c.withHTTP) {
      auto http = std::make_shared<HTTPRequestInfo>();
      http->RequestURI = "/ipp/h_9164/70/printers/p?x=1";
      r.HTTPRequest = http;
    }
    EXPECT_EQ(r.logFields().String(), c.want);
  }
  // An otherwise empty request shows that a zero requestID is still logged while the unset fields
  // are not.
  Request withIP;
  withIP.IP = "127.0.0.1";
  EXPECT_EQ(withIP.logFields().String(), R"({"clientIP":"127.0.0.1","requestID":0})");
}

TEST(Names, JobLogFieldsAndText) {
  // The creation time is printed in the local zone, so the zone is fixed to make the expected text
  // the same on any machine.
  testing_ippwire::ScopedTZ tz("UTC");
  auto req = std::make_shared<Request>();
  req->RequestID = 5;
  // The request carries job id 99 but the job has 3; the log must show the job's own id.
  req->OperationAttrGroup.push_back(MakeAttr("job-id", TagInteger, {int32_t{99}}));
  Job job;
  job.IPPId = 3;
  job.RequestingUserName = "alice";
  // Without a request the fields are empty, even though the id and the user name are already set.
  EXPECT_EQ(job.logFields().String(), "{}");
  job.IPPRequests.push_back(req);
  EXPECT_EQ(job.logFields().String(), R"({"jobID":3,"requestID":5,"requestingUserName":"alice"})");

  job.PrinterName = "Office";
  job.Copies = 2;
  job.ColorMode = "monochrome";
  job.Sides = "one-sided";
  *job.Media = MediaType{"iso_a4_210x297mm", "", 21000, 29700};
  job.DocumentFormat = "application/pdf";
  job.JobName = "report";
  // Printed back as {3 1}: the two bounds are not sorted.
  job.PageRange = {3, 1};
  job.State = 3;
  EXPECT_EQ(job.String(),
            "IPP Job(id=3, printerName=Office, copies=2, colorMode=monochrome, sides=one-sided, "
            "media=&{iso_a4_210x297mm  21000 29700}, documentFormat=application/pdf, jobName=report, "
            "requestingUserName=alice, pageRange={3 1}, createdTime=1970-01-01 00:00:00 +0000 UTC, state=3, "
            "impressionsCompleted=0)");
  // A job without a media record must print <nil> and not follow the null pointer.
  job.Media = nullptr;
  EXPECT_NE(job.String().find("media=<nil>,"), std::string::npos);
}

}  // namespace
}  // namespace ipp
