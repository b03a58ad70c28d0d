// Test helpers of the printer service: request builders, a mock back end, attribute views.
#pragma once

#include <gmock/gmock.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ipp/encoder.hpp"
#include "ipp/model.hpp"
#include "ipp/names.hpp"
#include "ipp/printsys.hpp"
#include "ipp/tags.hpp"
#include "kit/base/io.hpp"

namespace ipp::servicetest {

// Default target of ReqBuilder::Printer; tests that need another printer pass their own URI.
inline const std::string printerURI = "ipp://127.0.0.1:9167/ipp/srv_9164/4f6666696365/printers/Office";

// Accepts an empty value list, which gives an attribute that exists but carries nothing, useful
// for testing bad requests.
inline AttrPtr MakeAttr(std::string name, Tag tag, std::vector<Value> values) {
  auto a = std::make_shared<Attr>();
  a->Name = std::move(name);
  a->Tag = tag;
  a->Values = std::move(values);
  return a;
}

// A request as a client sends it: charset and language first in the operation group.
class ReqBuilder {
 public:
  // The two attributes are added here so that they precede whatever a test appends later. The
  // version starts as 2.0 until Version replaces it.
  explicit ReqBuilder(Operation op, int32_t requestID = 1) {
    r_->OperationID = op;
    r_->RequestID = requestID;
    r_->Version = {2, 0};
    Op("attributes-charset", TagCharset, std::string("utf-8"));
    Op("attributes-natural-language", TagLanguage, std::string("en"));
  }
  ReqBuilder& Op(std::string name, Tag tag, Value v) { return OpValues(std::move(name), tag, {std::move(v)}); }
  // Appends without looking for an earlier attribute of that name, so calling it twice puts two in
  // the group. Returning the builder allows chains such as
  // ReqBuilder(op).Printer().User("u").Build().
  ReqBuilder& OpValues(std::string name, Tag tag, std::vector<Value> vs) {
    r_->OperationAttrGroup.push_back(MakeAttr(std::move(name), tag, std::move(vs)));
    return *this;
  }
  // Goes to the job group, not the operation group that the other attribute helpers fill.
  ReqBuilder& Job(std::string name, Tag tag, Value v) {
    r_->JobAttrGroup.push_back(MakeAttr(std::move(name), tag, {std::move(v)}));
    return *this;
  }
  ReqBuilder& Version(int8_t major, int8_t minor) {
    r_->Version = {major, minor};
    return *this;
  }
  ReqBuilder& Printer(const std::string& uri = printerURI) { return Op("printer-uri", TagURI, uri); }
  ReqBuilder& User(const std::string& user) { return Op("requesting-user-name", TagName, user); }
  ReqBuilder& JobID(int32_t id) { return Op("job-id", TagInteger, id); }
  // Makes one keyword value per name, in the given order. An empty list still adds the attribute,
  // with no values.
  ReqBuilder& Requested(std::vector<std::string> names) {
    std::vector<Value> vs(names.begin(), names.end());
    return OpValues("requested-attributes", TagKeyword, std::move(vs));
  }
  // The reader is a stream held by the shared request, so a test that sends the same request twice
  // should call this again for a fresh body.
  ReqBuilder& Document(std::string data) {
    r_->Reader = std::make_shared<BodyReader>(std::make_shared<kit::StringReader>(std::move(data)));
    return *this;
  }
  // Hands out the builder's own request, not a copy: later calls on the builder change what an
  // earlier Build returned. Use a new builder for an independent request.
  std::shared_ptr<Request> Build() const { return r_; }

  // The request's wire bytes (header and groups; the document is not included).
  std::string Wire() const {
    // IPP requests and responses have the same layout, and the operation code sits where a
    // response has its status code. The response encoder can therefore write a request once the
    // fields are carried over.
    Response asMessage;
    asMessage.Version = r_->Version;
    asMessage.StatusCode = r_->OperationID;
    asMessage.RequestID = r_->RequestID;
    asMessage.OperationAttrGroup = r_->OperationAttrGroup;
    // Skipped when empty, so a request without job attributes hands the encoder no job group at
    // all.
    if (!r_->JobAttrGroup.empty()) asMessage.JobAttrGroups.push_back(r_->JobAttrGroup);
    std::string out;
    // A failed encoding marks the test as failed but does not stop it; the caller still gets
    // whatever was written.
    EXPECT_FALSE(WriteResponse(out, asMessage));
    return out;
  }

 private:
  std::shared_ptr<Request> r_ = std::make_shared<Request>();
};

// Stands in for the back end, so that tests can set the answers per call and check which calls the
// service makes.
class MockPrintSys : public PrintSys {
 public:
  MOCK_METHOD(kit::Result<std::shared_ptr<JobAttributes>>, GetJobAttributes, (const std::string& jobID), (override));
  MOCK_METHOD(PrinterResult, GetPrinterAttr, (const std::string& printerName), (override));
  MOCK_METHOD(kit::Result<std::string>, Print, (std::shared_ptr<Job> job), (override));
  MOCK_METHOD(CancelOutcome, CancelJob, (const std::string& jobID), (override));
};

// Builds a successful result, ready to be returned from a GetJobAttributes expectation.
inline kit::Result<std::shared_ptr<JobAttributes>> JobStateIs(JobState s) {
  return std::make_shared<JobAttributes>(JobAttributes{s, 0});
}

// The names of a group's attributes that carry values (the encoder leaves the others out).
inline std::vector<std::string> Names(const AttrGroup& g) {
  std::vector<std::string> out;
  for (const auto& a : g)
    if (a && !a->Values.empty()) out.push_back(a->Name);
  return out;
}

// For comparisons where order doesn't matter. Being a multiset, it still exposes an attribute that
// was sent twice.
inline std::multiset<std::string> NameSet(const AttrGroup& g) {
  auto n = Names(g);
  return {n.begin(), n.end()};
}

// The first attribute of that name, or nullptr.
inline AttrPtr Find(const AttrGroup& g, const std::string& name) { return g.GetAttr(name); }

}  // namespace ipp::servicetest
