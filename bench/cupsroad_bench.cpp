// CUPS's road through the client against CUPS's own road: one private cupsd
// (at LogLevel info, as a print server runs it) with two queues. The
// client's, as its own printer updater makes it, has the print service's
// listener as its device, and a print server behind it that reads every
// upload to its end before it answers; the other is a raw queue of a socket
// printer that only reads. The same documents go to both, in pairs whose
// order alternates: 20 jobs of 1 MiB back to back, a 1 MiB job on an idle
// queue, 200 MiB jobs and a few big ones (1 GiB). Each figure is the time
// from lp until the printer holds the whole document (the 20th for the
// series); each pair gives a ratio, the client's road over CUPS's own, and the
// ratios are printed as minimum, median and maximum. The stages of the
// client's road (CUPS's spool, the back end's exchanges up to the document,
// its arrival into a spool file if it takes one, the upload, the end as CUPS
// shows it) come from the service's own log lines. During the big jobs the
// size of the service's own folder is sampled: its peak says whether the
// document went through the listener's disk.
//
// --server=nginx|test: the print server: nginx with TLS (the default), or
//   the repository's test print server, which hashes the document as it
//   reads it; with the latter each job is also set against lp's own time plus
//   the upload's, the road with nothing between CUPS's spool and the server.
// --port=N: the print server's loopback port (default: a free one).
// --big=SIZE: the size of the big jobs, in MiB or GiB ("4G"; default 1G).
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "bench/benchutil.hpp"
#include "bench/nginxprintserver.hpp"
#include "build_paths.hpp"
#include "client/nimbra/service.hpp"
#include "kit/base/format.hpp"
#include "kit/log/log.hpp"
#include "kit/ztlog/ztlog.hpp"
#include "testing/printserver/printserver.hpp"
#include "testing/printstack/printstack.hpp"
#include "testing/process/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int64_t kMiB = 1 << 20;

// Thrown to main, so that whatever the rig started is stopped and removed on the way.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void Die(const std::string& what) { throw Failure(what); }

// The print server behind the client's queue, as the bench sees it: the
// uploads it has read to their end.
class HeldServer {
 public:
  struct Upload {
    int status = 0;
    int64_t bytes = 0;  // what the server read of the request
    std::chrono::system_clock::time_point at;
  };
  virtual ~HeldServer() = default;
  virtual std::string BaseURL() const = 0;
  virtual int Port() const = 0;
  virtual std::string Name() const = 0;
  virtual size_t Uploads() = 0;
  // Upload n (counted from 0) once the server has it; nullopt after the limit.
  virtual std::optional<Upload> WaitFor(size_t n, kit::Duration limit) = 0;
};

class NginxServer final : public HeldServer {
 public:
  explicit NginxServer(std::unique_ptr<bench::NginxPrintServer> s) : s_(std::move(s)) {}
  std::string BaseURL() const override { return s_->BaseURL(); }
  int Port() const override { return s_->Port(); }
  std::string Name() const override {
    return kit::Sprintf("nginx with TLS on 127.0.0.1:%d, every upload read to its end before the answer", Port());
  }
  size_t Uploads() override { return s_->Uploads(); }
  std::optional<Upload> WaitFor(size_t n, kit::Duration limit) override {
    auto u = s_->WaitFor(n, limit);
    if (!u) return std::nullopt;
    return Upload{u->status, u->requestBytes, u->at};
  }

 private:
  std::unique_ptr<bench::NginxPrintServer> s_;
};

// The print stack's own test server; it outlives this view.
class TestServer final : public HeldServer {
 public:
  explicit TestServer(testing_printserver::PrintServer& s) : s_(s) {}
  std::string BaseURL() const override { return s_.BaseURL(); }
  int Port() const override { return s_.Port(); }
  std::string Name() const override {
    return kit::Sprintf(
        "the test print server with TLS on 127.0.0.1:%d, every upload read and hashed to its end before the answer",
        Port());
  }
  size_t Uploads() override { return s_.Jobs().size(); }
  std::optional<Upload> WaitFor(size_t n, kit::Duration limit) override {
    if (!s_.WaitForJobs(n + 1, limit)) return std::nullopt;
    const auto jobs = s_.Jobs();
    const auto& j = jobs[n];
    return Upload{j.status, j.bodyBytesRead, j.recordedAt};
  }

 private:
  testing_printserver::PrintServer& s_;
};

// The peak size of the files below a folder while it is watched.
class FolderPeak {
 public:
  explicit FolderPeak(std::string folder) : folder_(std::move(folder)) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        peak_.store(std::max(peak_.load(), Size()));
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // Stops the sampling; the peak in bytes.
  int64_t Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return std::max(peak_.load(), Size());
  }

 private:
  int64_t Size() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    int64_t n = 0;
    // Files come and go under the walk: whatever vanished counts as nothing.
    for (auto it = fs::recursive_directory_iterator(folder_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code e;
      if (it->is_regular_file(e)) {
        auto size = it->file_size(e);
        if (!e) n += static_cast<int64_t>(size);
      }
    }
    return n;
  }

  std::string folder_;
  std::atomic<int64_t> peak_{0};
  std::jthread thread_;
};

// The moments of the service's log lines that mark the stages of a job.
class StageClock final : public kit::log::EntryWriter {
 public:
  kit::Error Write(const kit::log::Entry& e) override {
    static const char* kMarks[] = {"Sending IPP request to Nimbra Print", "IppBackend:Print",
                                   "Document saved to temporary file for sending to Nimbra Print...",
                                   "Sending print job...", "Print job sent."};
    for (const char* m : kMarks) {
      if (e.message == m) {
        std::lock_guard lock(mu_);
        marks_.emplace_back(m, Clock::now());
      }
    }
    return {};
  }
  void Clear() {
    std::lock_guard lock(mu_);
    marks_.clear();
  }
  // The first moment of the mark at or after from; nullopt when none.
  std::optional<Clock::time_point> First(const std::string& mark, Clock::time_point from) const {
    std::lock_guard lock(mu_);
    for (const auto& [m, t] : marks_)
      if (m == mark && t >= from) return t;
    return std::nullopt;
  }
  int Count(const std::string& mark, Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [m, t] : marks_) n += m == mark && t >= from && t < to;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> marks_;
};

// A socket printer that only reads: every connection is read to its end and
// its byte count kept with the moment it ended.
class SocketPrinter {
 public:
  SocketPrinter() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        boost::asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || st.stop_requested()) return;
        std::vector<char> buf(64 * 1024);
        int64_t n = 0;
        while (!ec) n += static_cast<int64_t>(s.read_some(boost::asio::buffer(buf), ec));
        std::lock_guard lock(mu_);
        ends_.push_back({n, Clock::now()});
        cv_.notify_all();
      }
    });
  }
  ~SocketPrinter() {
    thread_.request_stop();
    boost::system::error_code ec;
    // Wakes the accept.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    poke.close(ec);
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  size_t Jobs() const {
    std::lock_guard lock(mu_);
    return ends_.size();
  }
  // The end of job n (counted from 0) once it holds size bytes; nullopt after the limit.
  std::optional<Clock::time_point> WaitFor(size_t n, int64_t size, kit::Duration limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return ends_.size() > n; })) return std::nullopt;
    if (ends_[n].bytes != size) return std::nullopt;
    return ends_[n].at;
  }

 private:
  struct End {
    int64_t bytes;
    Clock::time_point at;
  };
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<End> ends_;
  std::jthread thread_;
};

// A private cupsd (testing/cups/private_cupsd.sh) in dir; CUPS_SERVER points lp and lpadmin at it.
class PrivateCupsd {
 public:
  explicit PrivateCupsd(const std::string& dir) {
    // At debug CUPS logs two lines per 8 KiB on the socket road, which slows the road we compare against.
    setenv("PRIVATE_CUPSD_LOG_LEVEL", "info", 1);
    // Nothing restarts this cupsd: a document need not outlive its job long, and big ones fill the disk.
    setenv("PRIVATE_CUPSD_DOCUMENT_SECONDS", "30", 1);
    const std::string script = std::string(build_paths::kSourceDir) + "/testing/cups/private_cupsd.sh";
    auto d = testing::process::SpawnAnnouncing(
        {"bash", "-c",
         ". \"$0\"; start_private_cupsd \"$1\" >\"$1.start.log\" 2>&1 || exit 1; "
         "trap 'stop_private_cupsd; exit 0' TERM; echo \"$CUPS_SERVER\" >&3; exec 3>&-; wait \"$cupsd_pid\"",
         script, dir});
    if (d.err) Die("private cupsd: " + d.err.Text());
    daemon_ = d.value;
    setenv("CUPS_SERVER", daemon_.announced.c_str(), 1);
    setenv("CUPS_SERVERROOT", (dir + "/conf").c_str(), 1);
  }
  ~PrivateCupsd() { testing::process::Stop(daemon_); }

 private:
  testing::process::Daemon daemon_;
};

std::string Lpadmin() { return access("/usr/sbin/lpadmin", X_OK) == 0 ? "/usr/sbin/lpadmin" : "lpadmin"; }

// A folder of the run's own, removed with this object.
struct WorkFolder {
  std::string path;
  WorkFolder() {
    char dir[] = "/tmp/cupsroad_bench_XXXXXX";
    if (!mkdtemp(dir)) Die("mkdtemp failed");
    path = dir;
    // cupsd runs its back ends as "lp", which must reach the folders below.
    chmod(path.c_str(), 0755);
  }
  ~WorkFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The service, shut down with this object.
struct ServiceHolder {
  std::unique_ptr<client::nimbra::Service> service;
  ~ServiceHolder() {
    if (service) (void)service->Shutdown();
  }
};

// Declared in the order of their start: a failed start stops and removes what
// came before it, and the end stops cupsd first.
struct Rig {
  WorkFolder work;
  // The documents, made once each in the run's folder.
  bench::Documents files{work.path + "/document_"};
  // What the service keeps on disk: its spool and kept jobs, as the installed service keeps them in one folder.
  const std::string serviceFolder = work.path + "/service";
  std::unique_ptr<HeldServer> server;
  std::unique_ptr<testing_printstack::PrintStack> stack;
  ServiceHolder service;
  std::unique_ptr<SocketPrinter> sock;
  std::unique_ptr<PrivateCupsd> cupsd;
  std::shared_ptr<StageClock> stages = std::make_shared<StageClock>();

  Rig(bool nginx, int port) {
    auto logger = kit::log::Logger::New();
    logger->SetEntryWriter(stages).SetLevel(kit::log::DebugLevel);
    kit::log::SetDefault(logger);
    kit::ztlog::Default().SetLevel(kit::ztlog::ERROR);

    if (nginx) {
      auto started =
          bench::NginxPrintServer::Start(build_paths::kBuildDir, port > 0 ? port : bench::NginxPrintServer::FreePort());
      if (started.err) Die("print server: " + started.err.Text());
      server = std::make_unique<NginxServer>(std::move(started.value));
    }
    std::filesystem::create_directories(serviceFolder);
    testing_printstack::PrintStackOptions so;
    so.spoolFolder = serviceFolder;
    so.keptJobsFolder = serviceFolder;
    if (!nginx) so.server.port = port;
    stack = std::make_unique<testing_printstack::PrintStack>(so);
    if (stack->StartError()) Die("print stack: " + stack->StartError().Text());
    if (!nginx) {
      stack->Server().SetPrinters(
          testing_printserver::Ok(R"([{"name":"Bench","authMode":"standalone"}])", "application/json"));
      server = std::make_unique<TestServer>(stack->Server());
    }
    stack->Modes().Store("Bench", client::nimbra::nimbraapi::AuthModeStandalone);
    client::nimbra::ServiceOptions o;
    o.ProxyPort = client::nimbra::FreePort;
    o.TLSPort = server->Port();
    o.collaborators.backend = stack->BackendOptions();
    o.collaborators.router = stack->RouterOptions();
    auto svc = client::nimbra::NewService(o);
    if (svc.err) Die("service: " + svc.err.Text());
    service.service = std::move(svc.value);
    service.service->Serve();
    auto device = service.service->CreateProxyURL(server->BaseURL(), "Bench", "Bench");
    if (device.err) Die("port address: " + device.err.Text());
    sock = std::make_unique<SocketPrinter>();

    cupsd = std::make_unique<PrivateCupsd>(work.path + "/cups");
    MakeClientQueue(device.value);
    auto r = testing::process::RunCommand(
        Lpadmin() + " -p sock -E -v 'socket://127.0.0.1:" + std::to_string(sock->Port()) + "' -m raw 2>&1");
    if (r.exitCode != 0) Die("lpadmin sock: " + r.output);
  }

  // The client's queue as the client's own printer updater makes it, with its
  // stand-in Windows folders and a home of its own in the work folder.
  void MakeClientQueue(const std::string& device) const {
    const std::string w = work.path;
    std::filesystem::create_directories(w + "/home");
    std::filesystem::create_directories(w + "/standin");
    std::filesystem::create_directories(w + "/Windows/System32/Printing_Admin_Scripts/en-US");
    std::ofstream(w + "/Windows/System32/Printing_Admin_Scripts/en-US/prncnfg.vbs") << "' printing admin script\n";
    std::ofstream(w + "/nimbra.inf") << "; driver\n";
    const std::string updater = "HOME='" + w + "/home' NIMBRA_STANDIN_DIR='" + w + "/standin' windir='" + w +
                                "/Windows' PATH=\"$PATH:/usr/sbin:/sbin\" '" + build_paths::kUpdater + "' ";
    auto drv = testing::process::RunCommand(updater + "installdrv -d 'Nimbra Bench Driver' -f '" + w +
                                            "/nimbra.inf' -t nimbraprint 2>&1");
    if (drv.exitCode != 0) Die("installdrv: " + drv.output);
    auto prn =
        testing::process::RunCommand(updater + "installprn -n client -D client -d 'Nimbra Bench Driver' -f '' -c '" +
                                     device + "' -t nimbraprint -h '' -r '' -p 0 -q '' -P false 2>&1");
    if (prn.exitCode != 0) Die("installprn: " + prn.output);
    if (testing::process::RunCommand("lpstat -v client >/dev/null 2>&1").exitCode != 0)
      Die("the printer updater made no queue named client");
  }

  static bool Idle(const std::string& queue) {
    auto r = testing::process::RunCommand("lpstat -o " + queue + " 2>/dev/null");
    return r.exitCode == 0 && r.output.empty();
  }
  // Waits until CUPS shows no unfinished job on the queue; the moment, or nullopt after the limit.
  static std::optional<Clock::time_point> WaitIdle(const std::string& queue, kit::Duration limit = 120s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Idle(queue)) return Clock::now();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

std::unique_ptr<Rig> rig;
Rig& R() { return *rig; }

void Lp(const std::string& queue, const std::string& path) {
  auto r = testing::process::RunCommand("lp -d " + queue + " -o raw '" + path + "' 2>&1");
  if (r.exitCode != 0) Die("lp: " + r.output);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The client's road: from lp until the print server holds the document, with the stages.
struct ClientRun {
  double held = 0;
  double lp = 0, toDocument = 0, document = 0, handOver = 0, upload = 0, end = 0;
  int exchanges = 0;
  // False on a road that streams the document from CUPS into the upload.
  bool spooled = false;
};

// The multipart form around the document: its fields and part headers.
constexpr int64_t kFormSlack = 64 * 1024;

ClientRun ClientJob(const std::string& path, int64_t size, bool waitEnd) {
  auto& r = R();
  size_t before = r.server->Uploads();
  ClientRun out;
  // The servers tell the held moment on the wall clock: it is taken on the same clock.
  auto wall0 = std::chrono::system_clock::now();
  auto t0 = Clock::now();
  Lp("client", path);
  auto tLp = Clock::now();
  auto upload = r.server->WaitFor(before, 300s);
  if (!upload) Die("the print server did not get the client's job");
  if (upload->status != 200) Die("the print server answered the client's job with " + std::to_string(upload->status));
  if (upload->bytes < size || upload->bytes > size + kFormSlack)
    Die("the print server read " + std::to_string(upload->bytes) + " bytes of a job of " + std::to_string(size));
  out.lp = Ms(tLp - t0);
  out.held = Ms(upload->at - wall0);
  if (!waitEnd) return out;
  auto end = Rig::WaitIdle("client");
  if (!end) Die("CUPS did not end the client's job");
  out.end = Ms(*end - t0);
  // Read once the job is over: the service logs its answer after the server has the job.
  auto print = r.stages->First("IppBackend:Print", t0);
  auto saved = r.stages->First("Document saved to temporary file for sending to Nimbra Print...", t0);
  auto sending = r.stages->First("Sending print job...", t0);
  auto sent = r.stages->First("Print job sent.", t0);
  if (print) {
    out.toDocument = Ms(*print - tLp);
    out.exchanges = r.stages->Count("Sending IPP request to Nimbra Print", t0, *print);
  }
  out.spooled = saved.has_value();
  if (print && saved) out.document = Ms(*saved - *print);
  if (saved && sending) out.handOver = Ms(*sending - *saved);
  if (sending && sent) out.upload = Ms(*sent - *sending);
  return out;
}

// lp's own time on CUPS's road by document size, for the stages printed beside the client's.
std::map<int64_t, std::vector<double>> sockLp;

// CUPS's own road: from lp until the socket printer has read the document.
double SocketJob(const std::string& path, int64_t size, bool waitEnd) {
  auto& r = R();
  size_t n = r.sock->Jobs();
  auto t0 = Clock::now();
  Lp("sock", path);
  if (size > 100 * kMiB) sockLp[size].push_back(Ms(Clock::now() - t0));
  auto held = r.sock->WaitFor(n, size, 300s);
  if (!held) Die("the socket printer did not get the whole job");
  if (waitEnd && !Rig::WaitIdle("sock")) Die("CUPS did not end the socket job");
  return Ms(*held - t0);
}

// The medians of a job's stages on the client's road.
void PrintStages(const char* name, int64_t mib, const std::vector<ClientRun>& runs) {
  auto median = [&](double ClientRun::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    return Median(v);
  };
  double doc = median(&ClientRun::document);
  std::string middle = "the document streamed from CUPS into the upload, no spool file";
  if (std::any_of(runs.begin(), runs.end(), [](const ClientRun& r) { return r.spooled; }))
    middle =
        kit::Sprintf("the document into the spool file %.0f ms (%.0f MiB/s); the submitter up to the upload %.0f ms",
                     doc, doc > 0 ? static_cast<double>(mib) / (doc / 1000) : 0, median(&ClientRun::handOver));
  std::printf(
      "  %s on the client's road: lp and CUPS's spool %.0f ms; the back end up to the document %.0f ms (%d requests "
      "to the listener); %s; the upload %.0f ms; held %.0f ms; ended in CUPS %.0f ms\n",
      name, median(&ClientRun::lp), median(&ClientRun::toDocument), runs.empty() ? 0 : runs.back().exchanges,
      middle.c_str(), median(&ClientRun::upload), median(&ClientRun::held), median(&ClientRun::end));
}

// Each job of the client's road against lp's own time plus the upload's: the
// road with nothing between CUPS's spool and the print server. A pass over the
// document between the two (a spool file, a second read) shows here.
void PrintAgainstFloor(const char* name, const std::vector<ClientRun>& runs) {
  std::vector<double> ratios, floors;
  for (const auto& r : runs) {
    double floor = r.lp + r.upload;
    if (floor <= 0) continue;
    ratios.push_back(r.held / floor);
    floors.push_back(floor);
  }
  if (ratios.empty()) return;
  std::printf(
      "  %s against lp's spool plus the upload: ratio min %.2f, median %.2f, max %.2f over %zu jobs (median lp and "
      "upload %.0f ms)\n",
      name, *std::min_element(ratios.begin(), ratios.end()), Median(ratios),
      *std::max_element(ratios.begin(), ratios.end()), ratios.size(), Median(floors));
}

void Idle() {
  if (!Rig::WaitIdle("client") || !Rig::WaitIdle("sock")) Die("a queue did not empty");
}

// The ratios of one figure, pair by pair (client over socket), with each road's own times.
struct Pairs {
  std::vector<double> client, sock;
  void Add(double c, double s) {
    client.push_back(c);
    sock.push_back(s);
  }
  void Print(const char* name) const {
    std::vector<double> ratios;
    for (size_t i = 0; i < client.size(); i++) ratios.push_back(client[i] / sock[i]);
    if (ratios.empty()) return;
    std::printf(
        "%s: ratio min %.2f, median %.2f, max %.2f over %zu pairs (median times: client's queue %.0f ms, socket "
        "printer %.0f ms)\n",
        name, *std::min_element(ratios.begin(), ratios.end()), Median(ratios),
        *std::max_element(ratios.begin(), ratios.end()), ratios.size(), Median(client), Median(sock));
    std::printf("  pairs (client/socket ms):");
    for (size_t i = 0; i < client.size(); i++) std::printf(" %.0f/%.0f", client[i], sock[i]);
    std::printf("\n");
  }
};

// Runs both roads once each, the socket road first in even pairs.
template <class C, class S>
void Pair(int pair, Pairs& into, C clientRun, S sockRun) {
  double c = 0, s = 0;
  Idle();
  if (pair % 2 == 0) {
    s = sockRun();
    Idle();
    c = clientRun();
  } else {
    c = clientRun();
    Idle();
    s = sockRun();
  }
  into.Add(c, s);
}

// n jobs one after another, each lp right after the printer held the last one: lp of the first until the last is held.
template <class J>
double Series(int n, J job) {
  auto t0 = Clock::now(), last = t0;
  double lastHeld = 0;
  for (int i = 0; i < n; i++) {
    last = Clock::now();
    lastHeld = job();
  }
  return Ms(last - t0) + lastHeld;
}

struct Args {
  bool nginx = true;
  int port = 0;
  int64_t bigMiB = 1024;
};

Args Parse(int argc, char** argv) {
  Args out;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.starts_with("--port=")) {
      out.port = std::atoi(a.c_str() + 7);
      if (out.port <= 0 || out.port > 65535) Die("--port needs a port number");
    } else if (a == "--server=nginx" || a == "--server=test") {
      out.nginx = a == "--server=nginx";
    } else if (a.starts_with("--big=")) {
      std::string v = a.substr(6);
      char* unit = nullptr;
      long long n = std::strtoll(v.c_str(), &unit, 10);
      std::string u = unit ? unit : "";
      if (n <= 0 || (u != "G" && u != "M")) Die("--big needs a size such as 1G or 512M");
      out.bigMiB = u == "G" ? n * 1024 : n;
    } else {
      Die("unknown argument " + a + " (known: --server=nginx|test, --port=N, --big=SIZE)");
    }
  }
  return out;
}

std::string SizeName(int64_t mib) {
  return mib % 1024 == 0 ? kit::Sprintf("%d GiB", mib / 1024) : kit::Sprintf("%d MiB", mib);
}

void Run(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  rig = std::make_unique<Rig>(args.nginx, args.port);
  auto& r = R();
  // The big document, CUPS's copies of it on both roads and the print server's.
  struct statvfs fs {};
  if (statvfs(r.work.path.c_str(), &fs) == 0 &&
      static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) < 5 * args.bigMiB * kMiB)
    Die("too little free space in " + r.work.path + " for jobs of " + SizeName(args.bigMiB));
  const std::string& small = r.files.Get(1);
  const std::string& large = r.files.Get(200);
  const std::string& huge = r.files.Get(args.bigMiB);
  const int64_t hugeBytes = args.bigMiB * kMiB;
  const std::string hugeName = SizeName(args.bigMiB);
  // A first job on each road: connections, the certificate probe, caches.
  ClientJob(small, kMiB, true);
  SocketJob(small, kMiB, true);
  r.stages->Clear();

  constexpr int kSeries = 20, kIdlePairs = 7, kSeriesPairs = 5, kLargePairs = 5, kHugePairs = 3;
  Pairs series, alone, big, bigger;
  std::vector<ClientRun> aloneRuns, largeRuns, hugeRuns;
  std::vector<int64_t> folderPeaks;
  for (int pair = 0; pair < kSeriesPairs; pair++)
    Pair(
        pair, series, [&] { return Series(kSeries, [&] { return ClientJob(small, kMiB, false).held; }); },
        [&] { return Series(kSeries, [&] { return SocketJob(small, kMiB, false); }); });
  // A 1 MiB job on an idle queue: the job before it no longer holds the queue.
  for (int pair = 0; pair < kIdlePairs; pair++)
    Pair(
        pair, alone,
        [&] {
          aloneRuns.push_back(ClientJob(small, kMiB, true));
          return aloneRuns.back().held;
        },
        [&] { return SocketJob(small, kMiB, true); });
  for (int pair = 0; pair < kLargePairs; pair++)
    Pair(
        pair, big,
        [&] {
          largeRuns.push_back(ClientJob(large, 200 * kMiB, true));
          return largeRuns.back().held;
        },
        [&] { return SocketJob(large, 200 * kMiB, true); });
  for (int pair = 0; pair < kHugePairs; pair++)
    Pair(
        pair, bigger,
        [&] {
          FolderPeak peak(r.serviceFolder);
          hugeRuns.push_back(ClientJob(huge, hugeBytes, true));
          folderPeaks.push_back(peak.Stop());
          return hugeRuns.back().held;
        },
        [&] { return SocketJob(huge, hugeBytes, true); });

  std::printf("print server: %s\n", r.server->Name().c_str());
  series.Print("20 jobs of 1 MiB back to back");
  alone.Print("1 MiB job on an idle queue");
  std::printf("  in the series, the job before holds the queue for %.0f ms after its delivery\n",
              Median(series.client) / kSeries - Median(alone.client));
  big.Print("200 MiB");
  bigger.Print(hugeName.c_str());
  PrintStages("1 MiB", 1, aloneRuns);
  PrintStages("200 MiB", 200, largeRuns);
  PrintStages(hugeName.c_str(), args.bigMiB, hugeRuns);
  std::printf("  200 MiB on CUPS's own road: lp and CUPS's spool %.0f ms; the socket back end's transfer %.0f ms\n",
              Median(sockLp[200 * kMiB]), Median(big.sock) - Median(sockLp[200 * kMiB]));
  std::printf("  %s on CUPS's own road: lp and CUPS's spool %.0f ms; the socket back end's transfer %.0f ms\n",
              hugeName.c_str(), Median(sockLp[hugeBytes]), Median(bigger.sock) - Median(sockLp[hugeBytes]));
  if (!args.nginx) {
    PrintAgainstFloor("1 MiB", aloneRuns);
    PrintAgainstFloor("200 MiB", largeRuns);
    PrintAgainstFloor(hugeName.c_str(), hugeRuns);
  }
  int64_t peak = folderPeaks.empty() ? 0 : *std::max_element(folderPeaks.begin(), folderPeaks.end());
  std::string peakText = peak < kMiB ? kit::Sprintf("%.1f KiB", static_cast<double>(peak) / 1024)
                                     : kit::Sprintf("%.1f MiB", static_cast<double>(peak) / kMiB);
  std::printf("  the service's folder during the %s jobs on the client's road: peak %s (%s)\n", hugeName.c_str(),
              peakText.c_str(),
              peak < hugeBytes / 2 ? "the document never on the listener's disk"
                                   : "the document went through the listener's disk");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Run(argc, argv);
  } catch (const Failure& f) {
    std::fprintf(stderr, "cupsroad_bench: %s\n", f.what());
    rig.reset();
    return 1;
  }
  rig.reset();
  return 0;
}
