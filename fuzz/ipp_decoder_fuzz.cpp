// Fuzzes the request decoder with arbitrary bodies, then every reader of the decoded model.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/ipp_fuzz_common.hpp"
#include "ipp/decoder.hpp"
#include "ipp/dump.hpp"
#include "ipp/uri.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ipp_fuzz::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto stream = std::make_shared<kit::StringReader>(body);
  auto r = ipp::ParseRequest(stream, static_cast<int64_t>(size));
  if (r.err) return 0;
  const ipp::Request& req = *r.value;
  // The reader counts exactly what the decoder took and then yields the rest, read ahead or not.
  const int64_t taken = req.Reader->ReadContentLength();
  if (req.Reader->RemainingContentLength() != static_cast<int64_t>(size) - taken) __builtin_trap();
  auto rest = kit::ReadAll(*req.Reader);
  if (rest.err || taken + static_cast<int64_t>(rest.value.size()) != static_cast<int64_t>(size) ||
      body.compare(static_cast<size_t>(taken), std::string::npos, rest.value) != 0)
    __builtin_trap();
  (void)ipp::buildRequest(req, ipp::Time{});
  (void)req.logFields().String();
  if (auto uri = req.OperationAttrGroup.GetAttr("printer-uri"); uri && !uri->Values.empty() && uri->Values[0].Text())
    (void)ipp::printerNameFromURI(*uri->Values[0].Text());
  return 0;
}
