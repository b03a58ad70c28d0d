// Decodes a request, encodes its groups as a response, decodes that and compares the two models.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "fuzz/ipp_fuzz_common.hpp"
#include "ipp/decoder.hpp"
#include "ipp/encoder.hpp"
#include "ipp/tags.hpp"
#include "testing/ippwire/ippwire.hpp"

namespace {

bool FaithfulMember(const ipp::Value& v) {
  if (const auto* c = v.Get<ipp::Collection>()) {
    for (const auto& [name, m] : *c)
      if (!FaithfulMember(m)) return false;
    return true;
  }
  return v.Text() || v.Is<int8_t>() || v.Is<int16_t>() || v.Is<int32_t>();
}

// True when every value is of the kind that the attribute's tag encodes, so
// that the round trip must give it back unchanged. (Additional values keep
// their own kind under the first value's tag, which the encoder may then
// write in another form: a boolean under an integer tag comes back as int8.)
bool Faithful(const ipp::Attr& a) {
  for (const auto& v : a.Values) {
    bool ok;
    switch (static_cast<uint8_t>(a.Tag)) {
      case 0x10:
        ok = true;  // out of band: the value is never written
        break;
      case 0x21:
      case 0x23:
        ok = v.Is<int8_t>() || v.Is<int16_t>() || v.Is<int32_t>();
        break;
      case 0x22:
        ok = v.Is<bool>();
        break;
      case 0x31:
        ok = v.Is<ipp::ippTime>();
        break;
      case 0x32:
        ok = v.Is<ipp::resolution>();
        break;
      case 0x33:
        ok = v.Is<ipp::ippRange>();
        break;
      case 0x34:
        ok = v.Is<ipp::Collection>() && FaithfulMember(v);
        break;
      default:
        ok = v.Text() != nullptr;
    }
    if (!ok) return false;
  }
  return true;
}

bool Faithful(const ipp::AttrGroup& g) {
  for (const auto& a : g)
    if (!Faithful(*a)) return false;
  return true;
}

// What the encoder writes of a group: out-of-band values as the native zero,
// dates without their received zone bytes.
ipp::AttrGroup Expected(const ipp::AttrGroup& g) {
  ipp::AttrGroup out;
  for (const auto& a : g) {
    auto copy = std::make_shared<ipp::Attr>(*a);
    for (auto& v : copy->Values) {
      if (copy->Tag == ipp::TagUnsupportedValue) v = ipp::Value(int64_t{0});
      if (auto* t = std::get_if<ipp::ippTime>(&v.variant())) t->Crap.clear();
    }
    out.push_back(copy);
  }
  return out;
}

std::string Text(const ipp::Request& r) {
  ipp::Request copy = r;
  copy.OperationAttrGroup = Expected(r.OperationAttrGroup);
  copy.JobAttrGroup = Expected(r.JobAttrGroup);
  copy.PrinterAttrGroup = Expected(r.PrinterAttrGroup);
  return testing_ippwire::Describe(copy);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ipp_fuzz::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto first = ipp::ParseRequest(std::make_shared<kit::StringReader>(body));
  if (first.err) return 0;
  const ipp::Request& req = *first.value;

  ipp::Response resp;
  resp.RequestID = req.RequestID;
  resp.Version = req.Version;
  resp.StatusCode = req.OperationID;
  resp.OperationAttrGroup = req.OperationAttrGroup;
  if (!req.JobAttrGroup.empty()) resp.JobAttrGroups.push_back(req.JobAttrGroup);
  resp.PrinterAttrGroup = req.PrinterAttrGroup;
  std::string encoded;
  if (ipp::WriteResponse(encoded, resp)) return 0;  // a value kind that the encoder refuses

  auto second = ipp::ParseRequest(std::make_shared<kit::StringReader>(encoded));
  // Without an operation group the answer starts with another group, which a
  // request may not; a value of another kind than its tag may come back in
  // another form, or desynchronise the decoder.
  bool startsWithOperations =
      !req.OperationAttrGroup.empty() || (req.JobAttrGroup.empty() && req.PrinterAttrGroup.empty());
  if (!startsWithOperations || !Faithful(req.OperationAttrGroup) || !Faithful(req.JobAttrGroup) ||
      !Faithful(req.PrinterAttrGroup))
    return 0;
  if (second.err) {
    std::fprintf(stderr, "re-decoding failed: %s\nencoded: %s\n", second.err.Text().c_str(),
                 testing_ippwire::ToHex(encoded).c_str());
    __builtin_trap();
  }
  std::string want = Text(req), got = Text(*second.value);
  if (want != got) {
    std::fprintf(stderr, "round trip changed the request\nwant: %s\ngot:  %s\n", want.c_str(), got.c_str());
    __builtin_trap();
  }
  return 0;
}
