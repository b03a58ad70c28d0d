// Fuzzes the port address: reading a request target, and making an address from a server URL and names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "client/ippurl/ippurl.hpp"
#include "kit/log/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto u = client::ippurl::NewIPPURL(in);
  if (!u.err) {
    auto server = u.value.ToServerURL();
    // A segment that names a server names exactly it: host and port whole.
    if (!u.value.ServerURL.empty() &&
        (!server || "https://" + std::string(server->encoded_host_and_port()) != u.value.ServerURL))
      __builtin_trap();
  }
  // The input as "serverURL NUL install NUL printer": an address that is made parses back.
  size_t a = in.find('\0');
  size_t b = a == std::string_view::npos ? a : in.find('\0', a + 1);
  if (b == std::string_view::npos) return 0;
  auto made = client::ippurl::MakePortAddress("127.0.0.1", 9167, in.substr(0, a), 9164, in.substr(a + 1, b - a - 1),
                                              in.substr(b + 1));
  if (made.err) return 0;
  std::string path = made.value.substr(std::string_view("http://127.0.0.1:9167").size());
  // A host of other bytes than a name's (escapes decoded: "/", "%93") makes a
  // path that routes nowhere; the round trip is asked of the others.
  std::string_view segment = std::string_view(path).substr(5);
  segment = segment.substr(0, segment.find('/'));
  if (std::count(path.begin(), path.end(), '/') != 5 ||
      segment.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:") !=
          std::string_view::npos)
    return 0;
  auto back = client::ippurl::NewIPPURL(path);
  if (back.err || back.value.InstalledPrinterName != in.substr(a + 1, b - a - 1)) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused segments are logged; the fuzzer needs no log lines.
  kit::log::Default()->SetLevel(kit::log::ErrorLevel);
  return 0;
}
