// Fuzzes the client service's web and API server with arbitrary request
// bodies on its POST routes, through the same handler the server runs: every
// body is answered 200, 400 or 413, and an event goes out only with a 200.
#include <any>
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/event/event.hpp"
#include "client/server/server.hpp"
#include "fuzz/loopback_fuzz_common.hpp"
#include "testing/httptest/recorder.hpp"

namespace {

int published = 0;

kit::httpserver::Handler& Handler() {
  static kit::httpserver::Handler h = [] {
    client::server::Options o;
    o.address = "127.0.0.1:9166";
    o.publish = [](std::any) { ++published; };
    return client::server::NewHandler(o);
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loopback_fuzz::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const routes[] = {"/authenticateJob", "/parseUrl", "/login"};
  loopback_fuzz::Input in{data, size};
  unsigned choice = in.Take();
  const char* route = routes[choice % 3];
  auto r = testing::httptest::NewRequest("POST", route, in.Rest());
  r.host = "127.0.0.1:9166";
  r.header.Set("Host", r.host);
  r.localAddr = "127.0.0.1:9166";
  r.header.Set("Content-Type", "application/json");
  if (choice & 0x10) r.contentLength = -1;  // a chunked body: its length is found by reading
  testing::httptest::ResponseRecorder w;
  int before = published;
  Handler()(w, r);
  int code = w.Code();
  if (code != 200 && code != 400 && code != 413) __builtin_trap();
  if (published != before && code != 200) __builtin_trap();
  if (code == 200 && choice % 3 != 2 && published != before + 1) __builtin_trap();
  return 0;
}
