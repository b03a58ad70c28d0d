// A print server for the benchmarks that is none of our own code: nginx with
// TLS on a loopback port, a self-signed certificate made at the start, and a
// configuration of its own in a folder that goes with it. Every job upload is
// read to its end into nginx's body files before the answer (an empty 200, as
// a print server gives for an accepted job) comes back from a second server
// block of the same nginx behind a Unix socket. The uploads are counted from
// nginx's access log.
#pragma once

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "kit/base/format.hpp"
#include "kit/base/result.hpp"
#include "testing/process/process.hpp"

namespace bench {

class NginxPrintServer {
 public:
  // One upload as nginx logged it once it had answered.
  struct Upload {
    int status = 0;
    int64_t requestBytes = 0;  // request line, headers and body as read
    std::chrono::system_clock::time_point at;
  };

  // A free loopback port, for a caller that names none.
  static int FreePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }

  // Starts nginx on 127.0.0.1:port with its files in a new folder below parent.
  static kit::Result<std::unique_ptr<NginxPrintServer>> Start(const std::filesystem::path& parent, int port) {
    std::unique_ptr<NginxPrintServer> s(new NginxPrintServer());
    std::string tmpl = (parent / "nginx_printserver_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return kit::Errorf("mkdtemp in %s failed", parent.string());
    s->dir_ = tmpl;
    s->port_ = port;
    // A Unix socket's path has room for 107 bytes.
    if ((s->dir_ / "answer.sock").string().size() > 100) return kit::Errorf("%s is too deep for a socket", s->dir_);
    auto cert = testing::process::RunCommand(
        "openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        (s->dir_ / "key.pem").string() + "' -out '" + (s->dir_ / "cert.pem").string() + "' 2>&1");
    if (cert.exitCode != 0) return kit::Errorf("openssl: %s", cert.output);
    std::ofstream(s->dir_ / "nginx.conf") << s->Config();
    std::ofstream(s->uploadsLog());
    // The shell ends nginx (a fast shutdown) when the watchdog ends it, and
    // says "failed" when nginx ends first. nginx writes its pid file once its
    // port is bound: a port that another program holds is not taken for nginx's.
    auto d = testing::process::SpawnAnnouncing(
        {"bash", "-c",
         "nginx -p \"$0\" -c \"$0/nginx.conf\" -e \"$0/error.log\" 3>&- & n=$!; "
         "trap 'kill $n; wait $n; exit 0' TERM; "
         "for _ in $(seq 400); do kill -0 $n 2>/dev/null || { echo failed >&3; exit 1; }; "
         "if [ -s \"$0/nginx.pid\" ] && (exec 9<>\"/dev/tcp/127.0.0.1/$1\") 2>/dev/null; then "
         "echo up >&3; exec 3>&-; wait $n; exit 0; fi; "
         "sleep 0.05; done; echo failed >&3; kill $n; wait $n; exit 1",
         s->dir_.string(), std::to_string(port)});
    if (!d.err && d.value.announced != "up") {
      testing::process::Stop(d.value);
      d.err = kit::Error::New("nginx ended");
    }
    if (d.err) {
      std::ifstream in(s->dir_ / "error.log");
      std::stringstream log;
      log << in.rdbuf();
      return kit::Errorf("nginx did not start: %w; its log: %s", d.err, log.str());
    }
    s->daemon_ = d.value;
    s->running_ = true;
    s->watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (s->watch_ >= 0) inotify_add_watch(s->watch_, s->uploadsLog().c_str(), IN_MODIFY);
    return s;
  }

  // Stops nginx and removes its folder.
  ~NginxPrintServer() {
    if (running_) testing::process::Stop(daemon_);
    if (watch_ >= 0) ::close(watch_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  NginxPrintServer(const NginxPrintServer&) = delete;
  NginxPrintServer& operator=(const NginxPrintServer&) = delete;

  int Port() const { return port_; }
  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The uploads logged so far.
  size_t Uploads() {
    readLog();
    return uploads_.size();
  }
  // Upload n (counted from 0) once nginx logged it; nullopt after the limit.
  std::optional<Upload> WaitFor(size_t n, std::chrono::steady_clock::duration limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      readLog();
      if (uploads_.size() > n) return uploads_[n];
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (watch_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // Woken by nginx's write; the timeout only bounds a line written between the read and the poll.
      pollfd p{watch_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50))) > 0) {
        char buf[4096];
        while (::read(watch_, buf, sizeof buf) > 0) {
        }
      }
    }
  }

 private:
  NginxPrintServer() = default;

  std::string uploadsLog() const { return (dir_ / "uploads.log").string(); }

  std::string Config() const {
    const std::string d = dir_.string();
    // nginx run as root hands its workers to the account named here (nobody otherwise).
    std::string user;
    if (geteuid() == 0) {
      const passwd* pw = getpwuid(geteuid());
      const group* gr = getgrgid(getegid());
      if (pw && gr) user = kit::Sprintf("user %s %s;\n", pw->pw_name, gr->gr_name);
    }
    return kit::Sprintf(
        R"(daemon off;
worker_processes 1;
pid %s/nginx.pid;
%sevents { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path %s/body;
  proxy_temp_path %s/proxy;
  fastcgi_temp_path %s/fastcgi;
  uwsgi_temp_path %s/uwsgi;
  scgi_temp_path %s/scgi;
  log_format upload '$msec $status $request_length';
  server {
    listen 127.0.0.1:%d ssl;
    ssl_certificate %s/cert.pem;
    ssl_certificate_key %s/key.pem;
    default_type application/json;
    location = /server-config { return 200 '{"version":"nginx","signInUserPass":true}'; }
    location = /printers { return 200 '[{"name":"Bench","authMode":"standalone"}]'; }
    # The whole body goes to a file before the request goes on: nothing is
    # answered before the last byte of the document is in.
    location ~ ^/printers/[^/]+/jobs$ {
      limit_except POST { deny all; }
      client_max_body_size 0;
      client_body_buffer_size 1m;
      client_body_in_file_only clean;
      access_log %s/uploads.log upload;
      proxy_pass http://unix:%s/answer.sock;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header Content-Type "";
    }
    location / { default_type text/plain; return 200 'print server'; }
  }
  # The job's answer: an empty 200.
  server {
    listen unix:%s/answer.sock;
    location / { return 200 ''; }
  }
}
)",
        d, user, d, d, d, d, d, port_, d, d, d, d, d);
  }

  // Takes the whole lines nginx added to its upload log since the last read.
  void readLog() {
    std::ifstream in(uploadsLog(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(logOffset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t used = 0;
    for (size_t nl; (nl = chunk.find('\n', used)) != std::string::npos; used = nl + 1) {
      double seconds = 0;
      Upload u;
      long long bytes = 0;
      if (std::sscanf(chunk.c_str() + used, "%lf %d %lld", &seconds, &u.status, &bytes) != 3) continue;
      u.requestBytes = bytes;
      u.at = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
      uploads_.push_back(u);
    }
    logOffset_ += used;
  }

  std::filesystem::path dir_;
  int port_ = 0;
  testing::process::Daemon daemon_;
  bool running_ = false;
  int watch_ = -1;
  size_t logOffset_ = 0;
  std::vector<Upload> uploads_;
};

}  // namespace bench
