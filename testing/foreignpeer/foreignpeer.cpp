/*
 * Runs a print server as a child process and talks to it in JSON lines: commands go to its
 * standard input, events come from its standard output. Start forks the child and waits for its
 * "ready"; from then on a reader thread passes each line to Handle, which records it under mu_ and
 * wakes the waiters. The getters copy those records, and the Wait methods block until a record
 * satisfies them or time runs out. The destructor closes the child's input, ends the child if need
 * be and then joins the reader.
 */
#include "testing/foreignpeer/foreignpeer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "kit/jsonutil/jsonutil.hpp"

namespace testing::foreignpeer {

kit::Result<std::unique_ptr<PrintServer>> PrintServer::Start(Options options) {
  if (options.script.empty()) options.script = build_paths::kPrintServerScript;
  // A command replaces both the interpreter and the script, so its first element is the program to
  // check.
  const std::string& program = options.command.empty() ? options.python : options.command[0];
  if (access(program.c_str(), X_OK) != 0) return kit::Errorf("%s is not installed", program);
  // A write to a child that has been killed must fail, not end the test.
  signal(SIGPIPE, SIG_IGN);
  // in feeds the child's standard input and out carries its standard output. Close-on-exec keeps
  // the original ends out of the child; if it kept in[1], it would not see its input end when this
  // side closes.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return kit::Error::New("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return kit::Error::New("pipe failed");
  }
  // argv holds bare pointers into this string and into options, so they must stay alive and
  // unchanged until the fork. The list is built beforehand because a child forked from a threaded
  // process should do little more than system calls.
  std::string emptyArg = "--empty-reply=" + options.emptyReply;
  std::vector<char*> argv = {options.python.data(), options.script.data()};
  if (!options.command.empty()) {
    argv.clear();
    for (auto& a : options.command) argv.push_back(a.data());
  }
  // Follows the program and its own arguments: a command {"p", "--x"} gives p, --x,
  // --empty-reply=..., then options.args.
  argv.push_back(emptyArg.data());
  for (auto& a : options.args) argv.push_back(a.data());
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return kit::Error::New("fork failed");
  if (pid == 0) {
    // The duplicates at 0 and 1 do not carry close-on-exec, so they survive execv. Standard error
    // is left as inherited and shows up in the test's output.
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    // Reached when execv fails. _exit skips the exit handlers and buffered output copied from the
    // parent; 127 is the shell's code for a command that could not be run.
    _exit(127);
  }
  // The parent must drop the child's ends: while it held out[1] open, the reader would not see end
  // of file when the child dies.
  close(in[0]);
  close(out[1]);
  // From here on an early return destroys s, which ends the child and closes the pipes.
  std::unique_ptr<PrintServer> s(new PrintServer());
  s->pid_ = pid;
  s->in_ = in[1];
  s->out_ = out[0];
  // The raw pointer stays valid because the object remains in place when the unique_ptr moves, and
  // the destructor joins the thread.
  s->reader_ = std::jthread([raw = s.get()] { raw->ReadLoop(); });
  constexpr auto kStartLimit = std::chrono::seconds(120);
  auto started = std::chrono::steady_clock::now();
  // Waiting for ended_ as well lets a child that dies at once be reported without sitting out the
  // 120 seconds; the final ready_ tells the two outcomes apart.
  bool up = s->WaitUntil([&] { return s->ready_ || s->ended_; }, kStartLimit) && s->ready_;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!up) {
    int status = 0;
    std::string how = "did not report ready within " + std::to_string(took.count()) + " ms";
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child has been reaped, so its pid may be given to another process; -1 keeps the
      // destructor from waiting for it or signalling it.
      s->pid_ = -1;
      how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status)) : "was killed by a signal";
      how += " before it was ready (its errors are above; is python3-aiortc installed?)";
    }
    return kit::Errorf("the aiortc print server (%s %s) %s", options.python, options.script, how);
  }
  if (took > std::chrono::seconds(10))
    std::fprintf(stderr, "the aiortc print server took %lld ms to start\n", static_cast<long long>(took.count()));
  return s;
}

PrintServer::~PrintServer() {
  if (in_ >= 0) close(in_);
  // Polls up to 50 times with 20 ms between, about one second in all, for the child to end by
  // itself after its input was closed.
  if (pid_ > 0) {
    // Given a moment to close its peers, then ended.
    for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; i++) usleep(20000);
    // SIGKILL also ends a child suspended by Stop, which cannot react to its closed input. The
    // wait afterwards leaves no zombie.
    if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
  }
  // The child's end brings end of file and lets the reader return. out_ is closed after the join,
  // as its number could otherwise be reused while the thread still reads from it.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
}

void PrintServer::Kill() {
  // Does not reap the child; pid_ stays set and the destructor does that. The reader notices the
  // closed pipe and sets ended_.
  if (pid_ > 0) kill(pid_, SIGKILL);
}

void PrintServer::Stop() {
  // Suspends the child with its pipes open, so ended_ stays false and waits run to their limit, as
  // with a peer that has gone silent.
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void PrintServer::Continue() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

std::vector<std::string> GstCommand(const std::string& transport) {
  return {build_paths::kGstPrintServer, "--transport=" + transport};
}

void PrintServer::Send(const std::string& line) {
  // A lock apart from mu_: it keeps lines from several threads whole, and a write blocked on a
  // full pipe does not stop Handle from recording events.
  std::lock_guard lock(writeMu_);
  std::string l = line + "\n";
  size_t off = 0;
  while (off < l.size()) {
    ssize_t n = write(in_, l.data() + off, l.size() - off);
    // A failed write drops the line without telling the caller, who learns of a dead child from
    // ended_ or a wait that runs out. The loop covers writes that take just part of the line.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void PrintServer::ReadLoop() {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    // A read can end in the middle of a line, so the rest stays in buf until its line end arrives:
    // "{\"op\":" and "\"ready\"}\n" make one message.
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      Handle(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
  std::lock_guard lock(mu_);
  // Set under mu_ so that waiters cannot miss it; it is the last thing the thread does.
  ended_ = true;
  cv_.notify_all();
}

void PrintServer::Handle(const std::string& line) {
  auto j = kit::jsonutil::ParseOrDiscarded(line);
  // Output that is not a JSON object, such as a stray print, is skipped.
  if (!j.is_object()) return;
  std::string op = j.value("op", "");
  std::string sid = j.value("session", "");
  CandidateSink sink;
  std::string candidate;
  {
    std::lock_guard lock(mu_);
    if (op == "ready") {
      ready_ = true;
    } else if (op == "answer") {
      // A leading "!" marks a failure, so answers and errors share one map: the error "no codec"
      // is stored as "!no codec" and turned back into an error by Answer.
      answers_[sid] = j.contains("error") ? "!" + j.value("error", "") : j.value("answer", "");
    } else if (op == "candidate") {
      // Copied here and called after the lock is released, so the sink may use methods that take
      // mu_. It runs on the reader thread, and later events wait until it returns.
      sink = sink_;
      candidate = j.value("candidate", "");
    } else if (op == "channel") {
      open_[sid].push_back(j.value("label", ""));
    } else if (op == "closed") {
      closed_[sid].push_back(j.value("label", ""));
    } else if (op == "state") {
      states_[sid].push_back(j.value("state", ""));
    } else if (op == "request") {
      requests_.emplace_back(j.value("label", ""), j.value("body", ""));
    } else if (op == "job") {
      jobs_.push_back(Job{sid, j.value("size", int64_t{0}), j.value("sha256", "")});
    } else if (op == "received") {
      // Overwrites the earlier figure: the child reports the size to keep, and nothing is added up
      // here.
      received_[sid] = j.value("size", int64_t{0});
    } else if (op == "problem") {
      problems_.push_back(j.value("error", ""));
    }
    cv_.notify_all();
  }
  if (sink) sink(sid, candidate);
}

// pred runs with mu_ held, so it must read the members directly; calling a getter such as Jobs
// from it would deadlock.
bool PrintServer::WaitUntil(const std::function<bool()>& pred, kit::Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, pred);
}

// Set it before offering a session: candidates that arrive while no sink is set are not kept.
void PrintServer::OnServerCandidate(CandidateSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

kit::Result<std::string> PrintServer::Answer(const std::string& sessionID, const std::string& offer,
                                             const std::vector<cloud::ice::RTCICEServer>& servers,
                                             kit::Duration limit) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : servers)
    list.push_back({{"urls", s.URLs}, {"username", s.Username}, {"credential", s.Credential}});
  Send(kit::jsonutil::Text(
      nlohmann::json{{"op", "offer"}, {"session", sessionID}, {"offer", offer}, {"iceServers", list}}));
  std::string answer;
  if (!WaitUntil(
          [&] {
            auto it = answers_.find(sessionID);
            // An answer already recorded wins over the child's end. If the child ended without
            // one, the wait stops with answer still empty, which is reported below as an ended
            // server rather than a timeout.
            if (it == answers_.end()) return ended_;
            answer = it->second;
            return true;
          },
          limit))
    return kit::Error::New("the aiortc print server did not answer");
  if (answer.empty()) return kit::Error::New("the aiortc print server has ended");
  if (answer[0] == '!') return kit::Errorf("the aiortc print server failed: %s", answer.substr(1));
  return answer;
}

void PrintServer::AddClientCandidate(const std::string& sessionID, const std::string& candidate) {
  Send(kit::jsonutil::Text(nlohmann::json{{"op", "candidate"}, {"session", sessionID}, {"candidate", candidate}}));
}

void PrintServer::Close(const std::string& sessionID) {
  Send(kit::jsonutil::Text(nlohmann::json{{"op", "close"}, {"session", sessionID}}));
}

namespace {

// What a per-session record holds for the session; nothing when it has no entry.
const std::vector<std::string>& entriesOf(const std::map<std::string, std::vector<std::string>>& bySession,
                                          const std::string& sessionID) {
  // Static because a reference is returned. The other result refers into the map, so callers hold
  // mu_ until they have copied or measured it.
  static const std::vector<std::string> none;
  auto it = bySession.find(sessionID);
  return it == bySession.end() ? none : it->second;
}

}  // namespace

// Labels are added when a channel opens and stay after it closes, so this lists the channels
// opened so far.
std::vector<std::string> PrintServer::OpenChannels(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  return entriesOf(open_, sessionID);
}

bool PrintServer::WaitOpenChannels(const std::string& sessionID, size_t n, kit::Duration limit) const {
  // The list does not shrink, so "at least n" cannot be missed when several channels open between
  // two checks.
  return WaitUntil([&] { return entriesOf(open_, sessionID).size() >= n; }, limit);
}

std::vector<std::string> PrintServer::ClosedChannels(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  return entriesOf(closed_, sessionID);
}

bool PrintServer::WaitClosedChannels(const std::string& sessionID, size_t n, kit::Duration limit) const {
  return WaitUntil([&] { return entriesOf(closed_, sessionID).size() >= n; }, limit);
}

std::vector<std::pair<std::string, std::string>> PrintServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Job> PrintServer::Jobs() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

bool PrintServer::WaitJobs(size_t n, kit::Duration limit) const {
  return WaitUntil([&] { return jobs_.size() >= n; }, limit);
}

int64_t PrintServer::ReceivedBytes(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  auto it = received_.find(sessionID);
  // 0 both for an unknown session and for one that has reported nothing yet.
  return it == received_.end() ? 0 : it->second;
}

std::vector<std::string> PrintServer::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

std::vector<std::string> PrintServer::States(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  return entriesOf(states_, sessionID);
}

}  // namespace testing::foreignpeer
