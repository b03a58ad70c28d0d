// The client service's loopback web server with the embedded sign-in page,
// for tests that drive the page. In front of it a gate that can make
// "/authenticateJob" answer as a broken, overloaded or silent service would,
// and a control API:
//   POST /answer?status=N      the next sign-ins get status N (no body)
//   POST /answer?hang=1        the next sign-ins get no answer until /answer again, then 504
//   POST /answer               the service answers them itself again
//   POST /page/stop, /page/start   stops listening (connections are refused) and starts again on the same port
//   GET  /state                the sign-in requests that arrived and the credentials the service took in
//   POST /clear                forgets both
//   nimbra-test-pageserver <port file>    writes "page=<port>" and "control=<port>", runs until SIGTERM
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/event/event.hpp"
#include "client/server/server.hpp"
#include "kit/httpserver/router.hpp"
#include "kit/httpserver/server.hpp"
#include "testing/servicedriver/servicedriver.hpp"

namespace {

namespace hs = kit::httpserver;
using nlohmann::json;
using namespace std::chrono_literals;

class Gate {
 public:
  // status 0: the service answers; hang: nobody does.
  void Set(int status, bool hang) {
    {
      std::lock_guard lock(mu_);
      status_ = status;
      hang_ = hang;
      ++generation_;
    }
    cv_.notify_all();
  }

  void Record(const std::any& event) {
    if (const auto* c = std::any_cast<client::event::PrintJobCredentialsReceived>(&event)) {
      std::lock_guard lock(mu_);
      taken_.push_back({{"jobID", c->JobID}, {"username", c->Username}, {"password", c->Password}});
    }
  }

  json State() {
    std::lock_guard lock(mu_);
    return {{"requests", requests_}, {"credentials", taken_}};
  }
  void Clear() {
    std::lock_guard lock(mu_);
    requests_ = json::array();
    taken_ = json::array();
  }

  hs::Handler Wrap(hs::Handler service) {
    return [this, service = std::move(service)](hs::ResponseWriter& w, hs::Request& r) {
      if (r.path != "/authenticateJob") return service(w, r);
      std::unique_lock lock(mu_);
      requests_.push_back({{"method", r.method},
                           {"contentType", r.header.Get("Content-Type")},
                           {"origin", r.header.Get("Origin")},
                           {"host", r.host}});
      if (hang_) {
        // Held until the test moves on, the client leaves, or a minute has passed.
        uint64_t at = generation_;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (generation_ == at && !r.Context().Done() && std::chrono::steady_clock::now() < deadline) {
          cv_.wait_for(lock, 100ms);
        }
        w.WriteHeader(504);
        return;
      }
      if (int status = status_; status != 0) {
        lock.unlock();
        w.WriteHeader(status);
        return;
      }
      lock.unlock();
      service(w, r);
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 0;
  bool hang_ = false;
  uint64_t generation_ = 0;
  json requests_ = json::array();
  json taken_ = json::array();
};

// The page's listener, which the test may stop and start again on its port.
class PageListener {
 public:
  explicit PageListener(hs::Handler handler) : handler_(std::move(handler)) {}
  ~PageListener() { Stop(); }

  kit::Error Start() {
    std::lock_guard lock(mu_);
    if (server_) return {};
    hs::ServerOptions so;
    so.address = "127.0.0.1";
    so.port = port_;
    so.handler = handler_;
    so.errorLog = [](const std::string&) {};
    auto server = std::make_unique<hs::Server>(std::move(so));
    if (kit::Error err = server->Listen()) return err;
    port_ = server->Port();
    task_ = std::jthread([s = server.get()] { (void)s->Serve(); });
    server_ = std::move(server);
    return {};
  }
  void Stop() {
    std::lock_guard lock(mu_);
    if (!server_) return;
    (void)server_->Close();
    task_ = {};
    server_.reset();
  }
  int Port() {
    std::lock_guard lock(mu_);
    return port_;
  }

 private:
  hs::Handler handler_;
  std::mutex mu_;
  int port_ = 0;
  std::unique_ptr<hs::Server> server_;
  std::jthread task_;
};

std::string Query(const hs::Request& r, const char* name) { return r.Query().Get(name); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nimbra-test-pageserver <port file>\n");
    return 2;
  }
  testing_servicedriver::BlockStopSignals();

  Gate gate;
  client::server::Options o;
  o.address = "127.0.0.1:0";
  o.publish = [&gate](std::any e) { gate.Record(e); };
  PageListener page(gate.Wrap(client::server::NewHandler(o)));
  if (kit::Error err = page.Start()) {
    std::fprintf(stderr, "page: %s\n", err.Text().c_str());
    return 1;
  }

  hs::Router router;
  (void)router.Handle("POST", "/answer", [&gate](hs::ResponseWriter& w, hs::Request& r) {
    gate.Set(std::atoi(Query(r, "status").c_str()), Query(r, "hang") == "1");
    testing_servicedriver::Reply(w, json::object());
  });
  (void)router.Handle("POST", "/page/stop", [&page](hs::ResponseWriter& w, hs::Request&) {
    page.Stop();
    testing_servicedriver::Reply(w, json::object());
  });
  (void)router.Handle("POST", "/page/start", [&page](hs::ResponseWriter& w, hs::Request&) {
    if (kit::Error err = page.Start()) return hs::ReplyError(w, err.Text(), 500);
    testing_servicedriver::Reply(w, json::object());
  });
  (void)router.Handle("GET", "/state",
                      [&gate](hs::ResponseWriter& w, hs::Request&) { testing_servicedriver::Reply(w, gate.State()); });
  (void)router.Handle("POST", "/clear", [&gate](hs::ResponseWriter& w, hs::Request&) {
    gate.Clear();
    testing_servicedriver::Reply(w, json::object());
  });

  testing_servicedriver::Control control;
  if (kit::Error err = control.Start(router)) {
    std::fprintf(stderr, "control: %s\n", err.Text().c_str());
    return 1;
  }
  testing_servicedriver::WritePortFile(argv[1], {{"page", page.Port()}, {"control", control.Port()}});
  testing_servicedriver::WaitForStop();
  gate.Set(0, false);  // lets held requests go
  page.Stop();
  return 0;
}
