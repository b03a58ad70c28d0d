// Fuzzes the user context API with arbitrary request bodies on its routes
// that read one, behind the bearer check and the body cap as served: nothing
// ends the process, the answers keep to the route's statuses, and no command
// but the printer updater's "exists" or "default" is ever run.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/loopback_fuzz_common.hpp"
#include "testing/httptest/recorder.hpp"
#include "usercontextservice/dataprotection/standin/keyfile.hpp"
#include "usercontextservice/zthttp/zthttp.hpp"

namespace {

namespace ucs = usercontextservice;
constexpr const char* kUpdater = "/opt/nimbra/zt-printer-updater";

struct Api {
  std::string dir;
  std::shared_ptr<ucs::dataprotection::Protector> protector;
  ucs::auth::Store tokens;
  ucs::printers::Store printers;
  ucs::cloudprintlinks::Store links;
  kit::httpserver::Router router;

  explicit Api(std::string d)
      : dir(std::move(d)),
        protector(std::make_shared<ucs::dataprotection::standin::KeyFileProtector>(dir + "/key")),
        tokens(protector),
        links(dir + "/cloudprintlinks.json", protector) {
    tokens.Initialise(dir);
    printers.Initialise(dir);
    ucs::zthttp::Options o;
    o.updaterPath = kUpdater;
    o.masterToken = [] { return kit::Result<std::string>(std::string("t")); };
    o.runCommand = [](const std::string& name, const std::vector<std::string>& args, kit::Duration) {
      if (name != kUpdater || args.size() != 3 || args[1] != "-n" || (args[0] != "exists" && args[0] != "default")) {
        __builtin_trap();
      }
      return kit::Result<ucs::command::CmdResult>(ucs::command::CmdResult{name, args, "", 2});
    };
    o.notify = [](const std::string&, const std::string&) { return kit::Error(); };
    o.exitProcess = [](int) { __builtin_trap(); };
    o.tokens = &tokens;
    o.printers = &printers;
    o.links = &links;
    router = ucs::zthttp::InitialiseCustom(o);
  }
};

// The API's files, in a folder that goes when the fuzzer ends its run.
std::string& Folder() {
  static std::string folder;
  return folder;
}

Api& TheApi() {
  static Api* api = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ucs-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    Folder() = tmpl;
    std::atexit([] { std::filesystem::remove_all(Folder()); });
    return new Api(Folder());
  }();
  return *api;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loopback_fuzz::Setup();
  (void)TheApi();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct Route {
    const char* method;
    const char* path;
  };
  static const Route routes[] = {{"POST", "/notify"},   {"POST", "/token"}, {"DELETE", "/token"},
                                 {"POST", "/printers"}, {"POST", "/links"}, {"POST", "/run-command"}};
  loopback_fuzz::Input in{data, size};
  unsigned choice = in.Take();
  const Route& route = routes[choice % 6];
  auto r = testing::httptest::NewRequest(route.method, route.path, in.Rest());
  r.header.Set("Authorization", "Bearer t");
  if (choice & 0x10) r.contentLength = -1;
  testing::httptest::ResponseRecorder w;
  TheApi().router.ServeHTTP(w, r);
  int code = w.Code();
  if (code != 200 && code != 201 && code != 400 && code != 403 && code != 413 && code != 500) __builtin_trap();
  return 0;
}
