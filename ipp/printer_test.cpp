/*
 * Tests Get-Printer-Attributes through the whole request handler, with a mocked back end that
 * hands out one editable printer record. Each table case makes a new fixture, may change the
 * record or the request, sends it and checks the status, the attribute names or their values.
 * Successful answers in the selection and value tests are also encoded, so an attribute that
 * cannot be written fails there too. Two further tests call copiesSupported and the attribute
 * builders directly and read the captured log.
 */
#include "ipp/printer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "ipp/encoder.hpp"
#include "ipp/handler.hpp"
#include "ipp/operations.hpp"
#include "ipp/servicetest_util.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace ipp {
namespace {

using servicetest::Find;
using servicetest::MockPrintSys;
using servicetest::Names;
using servicetest::NameSet;
using servicetest::ReqBuilder;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// The order matters: the selection test compares these names, one by one, with the start of the
// answer. It must match the order of the fixed list in GetPrinterAttributes.
const std::vector<std::string> fixedNames = {"printer-state",
                                             "printer-state-reasons",
                                             "printer-is-accepting-jobs",
                                             "printer-state-message",
                                             "printer-uri-supported",
                                             "charset-configured",
                                             "charset-supported",
                                             "document-format-default",
                                             "generated-natural-language-supported",
                                             "ipp-versions-supported",
                                             "natural-language-configured",
                                             "pdl-override-supported",
                                             "printer-up-time",
                                             "uri-security-supported",
                                             "queued-job-count",
                                             "uri-authentication-supported"};

// The record the client service's back end gives: idle, accepting, no reasons,
// no message, no formats, no finishings, no make and model.
std::shared_ptr<PrinterAttributes> BackendRecord(const std::string& name) {
  auto p = std::make_shared<PrinterAttributes>();
  p->PrinterName = name;
  p->PrinterLocation = "Zentrel Nimbra Print";
  p->ColorSupported = {"monochrome", "color"};
  p->SidesSupported = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
  // The maximum is above zero, so copiesSupported passes it through unchanged.
  p->CopiesSupported = {1, 1000000};
  // One object serves as both the second supported medium and the default, so an edit through
  // either pointer shows in both.
  auto a4 = std::make_shared<MediaType>(MediaType{"iso_a4_210x297mm", "ISO A4", 21000, 29700});
  p->MediaSupported = {std::make_shared<MediaType>(MediaType{"na_letter_8.5x11in", "North American letter", 21590, 27940}),
                       a4};
  p->MediaDefault = a4;
  p->PrinterState = std::make_shared<PrinterState>(PrinterState{3, {}, "", true});
  return p;
}

// Joins handler, mock and record for one test. The mock's action captures this, so a GPA must stay
// where it was built for as long as its handler is called.
struct GPA {
  std::shared_ptr<NiceMock<MockPrintSys>> printSys = std::make_shared<NiceMock<MockPrintSys>>();
  std::shared_ptr<PrinterAttributes> record = BackendRecord("Office");
  // The name last passed to the back end. It stays empty when a request is refused before the
  // lookup.
  std::string askedFor;
  RequestHandler handler;

  GPA() {
    OperationOptions o;
    o.clock = std::make_shared<ManualClock>();
    handler = DefaultRequestHandler(DefaultOperationHandler(printSys, o));
    // Hands out the shared record itself, not a copy, so edits made through record before Call are
    // what the handler sees.
    ON_CALL(*printSys, GetPrinterAttr(_)).WillByDefault([this](const std::string& name) {
      askedFor = name;
      return PrintSys::PrinterResult{record, true};
    });
  }
  // Takes the builder by value, so the caller passes either a copy or a moved temporary.
  Response Call(ReqBuilder b) {
    Response resp;
    handler(b.Build(), resp);
    return resp;
  }
};

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Removes every element equal to name and keeps the order of the others, which the prefix
// comparison relies on.
std::vector<std::string> Without(std::vector<std::string> a, const std::string& name) {
  std::erase(a, name);
  return a;
}

// What a full answer adds to the fixed names for the unedited record. The finishings lists and
// multiple-document-handling-supported are missing because they are empty, and media-col-database
// because it has to be named. The order here is not compared.
const std::vector<std::string> everyNonEmpty = {"document-format-supported",
                                                "operations-supported",
                                                "compression-supported",
                                                "multiple-document-jobs-supported",
                                                "print-color-mode-supported",
                                                "sides-supported",
                                                "sides-default",
                                                "color-supported",
                                                "copies-supported",
                                                "media-col-supported",
                                                "media-col-ready",
                                                "media-col-default",
                                                "media-supported",
                                                "media-ready",
                                                "media-default",
                                                "printer-location",
                                                "printer-dns-sd-name",
                                                "printer-name",
                                                "urf-supported",
                                                "pdf-versions-supported",
                                                "printer-make-and-model"};

TEST(PrinterAttributes, SelectionByRequestedAttributes) {
  auto fixedShown = Without(fixedNames, "printer-state-reasons");  // its list is empty
  struct Case {
    const char* name;
    // nullopt sends no requested-attributes at all, which selects the same as "all".
    std::optional<std::vector<std::string>> requested;
    std::vector<std::string> extra;
  };
  // The extra names come on top of the fixed ones. A group name such as "printer-description" is
  // looked up like any other name and is not expanded, so it adds nothing.
  const Case cases[] = {
      {"nothing requested", std::nullopt, everyNonEmpty},
      {"printer-name", std::vector<std::string>{"printer-name"}, {"printer-name"}},
      {"a fixed attribute is not repeated", std::vector<std::string>{"printer-state"}, {}},
      {"all and media-col-database", std::vector<std::string>{"all", "media-col-database"},
       Plus(everyNonEmpty, {"media-col-database"})},
      {"printer-defaults", std::vector<std::string>{"printer-defaults"}, everyNonEmpty},
      {"media-col-database alone", std::vector<std::string>{"media-col-database"}, {"media-col-database"}},
      {"a group name", std::vector<std::string>{"printer-description"}, {}},
      {"a name twice", std::vector<std::string>{"printer-name", "printer-name"}, {"printer-name", "printer-name"}},
      {"an empty list is left out", std::vector<std::string>{"finishings-supported"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one case's record and recorded name out of the next.
    GPA g;
    ReqBuilder b(OpGetPrinterAttributes);
    b.Printer();
    if (c.requested) b.Requested(*c.requested);
    Response resp = g.Call(b);
    ASSERT_EQ(resp.StatusCode, StatusOk);
    auto names = Names(resp.PrinterAttrGroup);
    // Guards the iterator arithmetic below: with fewer than 15 names, begin() plus that size would
    // run past the end.
    ASSERT_GE(names.size(), fixedShown.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + fixedShown.size()), fixedShown);
    std::vector<std::string> rest(names.begin() + fixedShown.size(), names.end());
    // Order is ignored because a full answer follows the map's order and a named selection the
    // request's. Repeats still count, so the case that asks for printer-name twice needs it twice.
    EXPECT_THAT(rest, ::testing::UnorderedElementsAreArray(c.extra));
    std::string encoded;
    // WriteResponse returns an error that tests true, so false means that the answer could be
    // encoded.
    EXPECT_FALSE(WriteResponse(encoded, resp));
  }
}

// An absent attribute and one without values both give an empty vector, so a check for emptiness
// cannot tell them apart.
std::vector<Value> ValuesOf(const Response& r, const std::string& name) {
  auto a = Find(r.PrinterAttrGroup, name);
  return a ? a->Values : std::vector<Value>{};
}

std::vector<Value> Texts(std::initializer_list<const char*> items) {
  std::vector<Value> out;
  for (auto s : items) out.emplace_back(std::string(s));
  return out;
}

TEST(PrinterAttributes, ValuesFromTheRecord) {
  // edit changes the record before the request is sent, and check looks at the answer.
  struct Case {
    const char* name;
    std::function<void(PrinterAttributes&)> edit;
    std::function<void(const Response&)> check;
  };
  // The first case's check captures this by reference, so it has to outlive the loop that runs the
  // cases.
  const std::string uri = servicetest::printerURI;
  const Case cases[] = {
      {"defaults of the back end's record", [](PrinterAttributes&) {},
       [&](const Response& r) {
         // The record lists no formats, so the formats and both version lists come from the
         // defaults.
         EXPECT_EQ(ValuesOf(r, "document-format-supported"), Texts({"application/pdf", "image/urf"}));
         EXPECT_EQ(ValuesOf(r, "urf-supported"), Texts({"W8", "SRGB24", "CP255", "RS600", "DM1"}));
         EXPECT_EQ(ValuesOf(r, "pdf-versions-supported"), Texts({"iso-32000-1_2008"}));
         EXPECT_EQ(ValuesOf(r, "printer-make-and-model"), Texts({"Zentrel"}));
         EXPECT_EQ(ValuesOf(r, "printer-state-message"), Texts({""}));
         // Twice the same URI, one for each entry of the security and authentication lists checked
         // below.
         EXPECT_EQ(ValuesOf(r, "printer-uri-supported"), (std::vector<Value>{uri, uri}));
         EXPECT_EQ(ValuesOf(r, "uri-security-supported"), Texts({"none", "tls"}));
         EXPECT_EQ(ValuesOf(r, "uri-authentication-supported"), Texts({"requesting-user-name", "basic"}));
         EXPECT_EQ(ValuesOf(r, "ipp-versions-supported"), Texts({"1.0", "1.1", "2.0", "2.1", "2.2"}));
         // The numeric codes in the order the handler lists the operations, from Print-Job as 2 to
         // Get-Printer-Attributes as 11.
         EXPECT_EQ(ValuesOf(r, "operations-supported"),
                   (std::vector<Value>{int32_t{2}, int32_t{4}, int32_t{5}, int32_t{6}, int32_t{8}, int32_t{9},
                                       int32_t{10}, int32_t{11}}));
         EXPECT_EQ(ValuesOf(r, "copies-supported"), (std::vector<Value>{ippRange{1, 1000000}}));
         EXPECT_EQ(ValuesOf(r, "color-supported"), (std::vector<Value>{true}));
         EXPECT_EQ(ValuesOf(r, "sides-default"), Texts({"one-sided"}));
         EXPECT_EQ(ValuesOf(r, "media-supported"), Texts({"na_letter_8.5x11in", "iso_a4_210x297mm"}));
         EXPECT_EQ(ValuesOf(r, "media-default"), Texts({"iso_a4_210x297mm"}));
         EXPECT_EQ(ValuesOf(r, "printer-up-time"), (std::vector<Value>{int32_t{1000}}));
         auto col = ValuesOf(r, "media-col-default");
         // Stops before col[0] is read from an empty vector. Inside a lambda, ASSERT leaves just
         // the lambda, and the loop still goes on to encode the response.
         ASSERT_EQ(col.size(), 1u);
         EXPECT_EQ(col[0], Value(Collection{
                               {"media-size", Collection{{"x-dimension", int32_t{21000}}, {"y-dimension", int32_t{29700}}}},
                               {"media-bottom-margin", int32_t{400}},
                               {"media-left-margin", int32_t{400}},
                               {"media-top-margin", int32_t{400}},
                               {"media-right-margin", int32_t{400}}}));
         EXPECT_EQ(ValuesOf(r, "media-col-ready").size(), 2u);
         EXPECT_EQ(Find(r.PrinterAttrGroup, "media-col-ready")->Tag, TagBeginCollection);
       }},
      {"no printer state", [](PrinterAttributes& p) { p.PrinterState = nullptr; },
       [](const Response& r) {
         // With a null state, the handler's own values appear. The reason and the message differ
         // from the unedited record's, which has no reasons and an empty message, so this shows
         // that the fallback was used.
         EXPECT_EQ(ValuesOf(r, "printer-state"), (std::vector<Value>{int32_t{3}}));
         EXPECT_EQ(ValuesOf(r, "printer-state-reasons"), Texts({"none-report"}));
         EXPECT_EQ(ValuesOf(r, "printer-state-message"), Texts({"Accepting"}));
         EXPECT_EQ(ValuesOf(r, "printer-is-accepting-jobs"), (std::vector<Value>{true}));
       }},
      {"monochrome only", [](PrinterAttributes& p) { p.ColorSupported = {"monochrome"}; },
       [](const Response& r) {
         // color-supported depends on finding the exact word "color" in the list, so it turns
         // false while the modes themselves are passed on.
         EXPECT_EQ(ValuesOf(r, "color-supported"), (std::vector<Value>{false}));
         EXPECT_EQ(ValuesOf(r, "print-color-mode-supported"), Texts({"monochrome"}));
       }},
      {"bogus max copies", [](PrinterAttributes& p) { p.CopiesSupported.Max = 0; },
       [](const Response& r) { EXPECT_EQ(ValuesOf(r, "copies-supported"), (std::vector<Value>{ippRange{1, 1}})); }},
      {"urf versions, no pdf entry",
       [](PrinterAttributes& p) {
         // One entry is enough to replace the default format list. The PDF versions still fall
         // back, since that lookup finds no PDF entry, although PDF is no longer among the
         // formats.
         p.DocumentFormatSupported = {
             std::make_shared<DocumentFormat>(DocumentFormat{"image/urf", {"W8", "RS600"}})};
       },
       [](const Response& r) {
         EXPECT_EQ(ValuesOf(r, "document-format-supported"), Texts({"image/urf"}));
         EXPECT_EQ(ValuesOf(r, "urf-supported"), Texts({"W8", "RS600"}));
         EXPECT_EQ(ValuesOf(r, "pdf-versions-supported"), Texts({"iso-32000-1_2008"}));
       }},
      {"finishings and make",
       [](PrinterAttributes& p) {
         p.FinishingsSupported = {3, 4};
         p.FinishingsDefault = {3};
         p.MakeAndModel = "Acme 9";
         // With no sides, sides-default falls back to "one-sided" and the empty sides-supported
         // list is left out.
         p.SidesSupported.clear();
         p.MediaDefault = nullptr;
       },
       [](const Response& r) {
         EXPECT_EQ(ValuesOf(r, "finishings-supported"), (std::vector<Value>{int32_t{3}, int32_t{4}}));
         // The record holds plain integers; the enum tag comes from the attribute's name.
         EXPECT_EQ(Find(r.PrinterAttrGroup, "finishings-supported")->Tag, TagEnum);
         EXPECT_EQ(ValuesOf(r, "finishings-default"), (std::vector<Value>{int32_t{3}}));
         EXPECT_EQ(ValuesOf(r, "printer-make-and-model"), Texts({"Acme 9"}));
         EXPECT_EQ(ValuesOf(r, "sides-default"), Texts({"one-sided"}));
         EXPECT_TRUE(ValuesOf(r, "sides-supported").empty());
         // An empty collection is one value, not an empty list, so the attribute is still sent.
         // The same holds for the empty media-default text.
         EXPECT_EQ(ValuesOf(r, "media-col-default"), (std::vector<Value>{Collection{}}));
         EXPECT_EQ(ValuesOf(r, "media-default"), Texts({""}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GPA g;
    c.edit(*g.record);
    // Printer() is chained on a temporary builder, and the move passes its contents into Call's
    // by-value parameter before the temporary goes away.
    Response resp = g.Call(std::move(ReqBuilder(OpGetPrinterAttributes).Printer()));
    ASSERT_EQ(resp.StatusCode, StatusOk);
    c.check(resp);
    std::string encoded;
    EXPECT_FALSE(WriteResponse(encoded, resp));
  }
}

TEST(PrinterAttributes, BogusMaxCopiesIsLoggedAndMended) {
  // Has to exist before copiesSupported runs, so that the log line is captured.
  testing_logcapture::LogCapture logs;
  // A new record has a maximum of 0, which is the bogus value this test needs.
  PrinterAttributes p;
  p.PrinterName = "Office";
  EXPECT_EQ(copiesSupported(p), (ippRange{1, 1}));
  // The record itself is corrected, not just the returned range.
  EXPECT_EQ(p.CopiesSupported.Max, 1);
  EXPECT_THAT(logs.AllText(), ::testing::HasSubstr("Max copies is bogus printer=Office, maxCopies 0"));
}

TEST(PrinterAttributes, PrinterNameAndStatuses) {
  struct Case {
    const char* name;
    std::function<void(ReqBuilder&)> add;
    bool found;
    Status want;
    // Shows how far the request got: empty means it was refused before the back end was asked,
    // while a name with an error status means it was refused afterwards.
    std::string askedFor;
  };
  // In the first case the name is unescaped twice: "Office%2520A" becomes "Office%20A" and then
  // "Office A".
  const Case cases[] = {
      {"escaped name", [](ReqBuilder& b) { b.Printer("ipp://127.0.0.1:9167/ipp/s_9164/41/printers/Office%2520A"); },
       true, StatusOk, "Office A"},
      {"no printers segment", [](ReqBuilder& b) { b.Printer("ipp://127.0.0.1:9167/ipp/print"); }, true,
       StatusErrorNotFound, ""},
      {"unknown to the back end", [](ReqBuilder& b) { b.Printer(); }, false, StatusErrorNotFound, "Office"},
      {"printer-uri not text", [](ReqBuilder& b) { b.Op("printer-uri", TagInteger, int32_t{1}); }, true,
       StatusErrorBadRequest, ""},
      {"requested-attributes not text",
       [](ReqBuilder& b) { b.Printer().Op("requested-attributes", TagInteger, int32_t{1}); }, true,
       StatusErrorBadRequest, "Office"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GPA g;
    // A later ON_CALL takes precedence over the one set in the constructor, so the printer is now
    // reported as missing while the name is still recorded.
    if (!c.found)
      ON_CALL(*g.printSys, GetPrinterAttr(_)).WillByDefault([&g](const std::string& name) {
        g.askedFor = name;
        return PrintSys::PrinterResult{nullptr, false};
      });
    ReqBuilder b(OpGetPrinterAttributes);
    c.add(b);
    Response resp = g.Call(b);
    EXPECT_EQ(resp.StatusCode, c.want);
    EXPECT_EQ(g.askedFor, c.askedFor);
    // A refused request must leave the printer group empty, with no fixed attributes in it.
    if (c.want != StatusOk) {
      EXPECT_TRUE(resp.PrinterAttrGroup.empty());
    }
  }
}

TEST(AttrBuilding, MakeAttrChecksTheCardinality) {
  testing_logcapture::LogCapture logs;
  // Declared as a list but given a single string: the mismatch is an internal error and is logged
  // with the name and tag.
  auto single = makeAttr("sides-supported", TagKeyword, true, std::string("one-sided"));
  EXPECT_EQ(single.status, StatusErrorInternal);
  EXPECT_THAT(logs.AllText(), ::testing::HasSubstr("Inconsistent: name=\"sides-supported\" Tag=<0x44:keyword> setOf=true"));

  // An empty list agrees with a list attribute, so it builds an attribute without values instead
  // of failing.
  auto empty = makeAttr("sides-supported", TagKeyword, true, std::vector<Value>{});
  EXPECT_EQ(empty.status, StatusOk);
  EXPECT_TRUE(empty.attr->Values.empty());

  // makeNamedAttr takes no tag from the caller; the name alone leads to the range tag.
  auto copies = makeNamedAttr("copies-supported", ippRange{1, 9});
  ASSERT_EQ(copies.status, StatusOk);
  EXPECT_EQ(copies.attr->Tag, TagRange);

  // The fixed attributes are not known by name, which is why the handler states their tags itself
  // in makeAttrList.
  EXPECT_EQ(makeNamedAttr("printer-state", int32_t{3}).status, StatusErrorInternal);
  EXPECT_THAT(logs.AllText(), ::testing::HasSubstr("Unknown name=\"printer-state\""));

  // Building stops at the first mismatch: "a" is kept, "b" is marked as a list but holds one
  // string, and "c" is not reached, which leaves one attribute.
  auto list = makeAttrList({{"a", TagKeyword, false, std::string("x")},
                            {"b", TagKeyword, true, std::string("y")},
                            {"c", TagKeyword, false, std::string("z")}});
  EXPECT_EQ(list.status, StatusErrorInternal);
  EXPECT_EQ(list.attrs.size(), 1u);
}

}  // namespace
}  // namespace ipp
