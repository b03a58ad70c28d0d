// Attribute building from descriptions, and the job attribute list of Get-Jobs and Get-Job-Attributes.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ipp/job.hpp"
#include "ipp/model.hpp"
#include "kit/base/result.hpp"

namespace ipp {

// One value, or a list of values for a multi-valued attribute.
class AttrValue {
 public:
  AttrValue(Value v) : v_(std::move(v)) {}               // NOLINT: implicit on purpose
  AttrValue(std::vector<Value> list) : v_(std::move(list)) {}  // NOLINT
  template <class T>
    requires std::constructible_from<Value, T&&> && (!std::same_as<std::remove_cvref_t<T>, Value>)
  AttrValue(T&& v) : v_(Value(std::forward<T>(v))) {}  // NOLINT

  bool IsList() const { return std::holds_alternative<std::vector<Value>>(v_); }
  const std::vector<Value>* List() const { return std::get_if<std::vector<Value>>(&v_); }
  const Value* Single() const { return std::get_if<Value>(&v_); }
  // A list without elements.
  bool EmptyList() const { return IsList() && List()->empty(); }
  // "slice" for a list, else the value's type name.
  std::string Kind() const;
  // The literal form, as %#v prints it.
  std::string Literal() const;

 private:
  std::variant<Value, std::vector<Value>> v_;
};

// The description of one attribute to build.
struct attrArgs {
  std::string name;
  Tag tag = 0;
  bool setOf = false;
  AttrValue value;
};

struct AttrResult {
  AttrPtr attr;
  Status status = 0;
};

struct AttrListResult {
  std::vector<AttrPtr> attrs;
  Status status = 0;
};

// The value must be a list exactly when setOf is set; otherwise ERROR
// "Inconsistent: ..." and an empty attribute with status 0x0500.
AttrResult makeAttr(const std::string& name, Tag tag, bool setOf, const AttrValue& value);
// makeAttr for each description; at the first failure the attributes made so far and its status.
AttrListResult makeAttrList(const std::vector<attrArgs>& args);
// makeAttr with the tag and cardinality of the job-template table (the name,
// else its root without "-default" or "-supported"); an unknown name is 0x0500.
AttrResult makeNamedAttr(const std::string& name, const AttrValue& value);

// The job-state-reasons keyword reported for a job state.
std::string jobStateReason(JobState state);

// The job's status attributes selected by the request's "requested-attributes"
// (or the defaults of the operation); fails with "no printer-uri or job-uri
// attribute" when the request has neither in its operation group.
kit::Result<std::vector<AttrPtr>> getJobAttrList(const Job& job, const Request& r);

// The job URI a request names: its "job-uri" when that is text, else the one
// made from its "printer-uri" and jobID; nullopt when neither is there.
std::optional<std::string> requestJobURI(const Request& r, int32_t jobID);

}  // namespace ipp
