/*
 * Answers the spooler procedures from a CUPS scheduler over IPP, and the driver list from a state
 * directory. OpenPrinter resolves a Windows printer name to a queue, local first and then on a
 * print server, and keeps the result as a Target under a handle number. Later calls copy that
 * Target out under mu_ and make their requests without the lock. Replies become QueueFacts through
 * ParseQueues, and Packer lays them into the caller's buffer or reports the size it needs. Name
 * lookups also share a process-wide memo of one answer, which ForgetQueueLookups clears.
 */
#include "kit/print/winprint/standin/cups_spooler.hpp"

#include <cups/cups.h>
#include <cups/ipp.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kit/base/format.hpp"
#include "kit/osutils/win/utf16.hpp"
#include "kit/print/winprint/standin/state.hpp"

namespace kit::print::winprint::standin {
namespace {

using kit::osutils::win::FromUTF16;
using kit::osutils::win::ToUTF16;

constexpr int kRemotePort = 631;
constexpr int kLocalTimeoutMs = 10000;
constexpr int kRemoteTimeoutMs = 5000;
constexpr int kStateStopped = 5;

Error Code(uint32_t code) { return SpoolerErrno(code); }

// The text of the CUPS failure this thread saw last.
std::string LastCupsError() {
  const char* text = cupsLastErrorString();
  return text && *text ? text : ippErrorString(cupsLastError());
}

// The local scheduler's address: its socket, or its host and port.
struct Address {
  std::string host;
  int port = 0;
  // A host that starts with a slash is a socket path and has no port to show; any other reads like
  // print1:631.
  std::string Text() const { return !host.empty() && host[0] == '/' ? host : Sprintf("%s:%d", host, port); }
};

Address SchedulerAddress(const std::string& server) {
  if (!server.empty()) return {server, kRemotePort};
  return {cupsServer(), ippPort()};
}

// Why the address takes no connection, as the system says; "" when it
// takes one now.
std::string ConnectCause(const Address& a) {
  auto attempt = [](int family, const sockaddr* addr, socklen_t len) -> std::string {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    // The send timeout also bounds a blocking connect on Linux, so a silent host costs two seconds
    // per address and not the system's much longer wait.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string cause;
    // A connect that runs into the send timeout ends with EINPROGRESS, and a full backlog on a
    // local socket with EAGAIN; both mean that nobody answered. The cause is taken before close,
    // which may change errno.
    if (::connect(fd, addr, len) != 0)
      cause = errno == EINPROGRESS || errno == EAGAIN ? "no answer within 2 seconds" : std::strerror(errno);
    ::close(fd);
    return cause;
  };
  if (!a.host.empty() && a.host[0] == '/') {
    sockaddr_un un{};
    // A path as long as the array would leave no room for its terminating zero, which the copy
    // below includes.
    if (a.host.size() >= sizeof un.sun_path) return "the socket path is too long";
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, a.host.c_str(), a.host.size() + 1);
    return attempt(AF_UNIX, reinterpret_cast<const sockaddr*>(&un), sizeof un);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(a.host.c_str(), std::to_string(a.port).c_str(), &hints, &found); rc != 0)
    return ::gai_strerror(rc);
  std::string cause;
  // One address that accepts is enough: if the first is refused and the second connects, the cause
  // ends up empty. If all fail, the cause of the last one tried is returned.
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    cause = attempt(ai->ai_family, ai->ai_addr, ai->ai_addrlen);
    if (cause.empty()) break;
  }
  ::freeaddrinfo(found);
  return cause;
}

// The scheduler of a target does not answer: where it was asked and why.
// CUPS gives every failed connection as "Host is down", so the address is
// asked for its own cause.
Error Unreachable(const std::string& server) {
  const Address where = SchedulerAddress(server);
  std::string cause = ConnectCause(where);
  // The address accepts connections now, so the failure lay elsewhere and the CUPS text is the
  // best reason left.
  if (cause.empty()) cause = LastCupsError();
  return Error::Wrap(Sprintf("the CUPS scheduler at %s is not running or not reachable: %s", where.Text(), cause),
                     Code(RpcServerUnavailable));
}

// A queue the scheduler refused to describe, with its reason.
Error NoQueue(const std::string& server, const std::string& queue, const std::string& cause) {
  const std::string where = server.empty() ? "" : " at " + SchedulerAddress(server).Text();
  return Error::Wrap(Sprintf("the CUPS queue %s%s: %s", queue, where, cause), Code(ErrorInvalidPrinterName));
}

// Owns an HTTP connection and closes it once, which is why it cannot be copied. Pointers from Get
// must not outlive it.
class Connection {
 public:
  explicit Connection(http_t* http) : http_(http) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (http_) httpClose(http_);
  }
  http_t* Get() const { return http_; }

 private:
  http_t* http_;
};

// The scheduler of a target: the local one, or a print server's.
Result<std::unique_ptr<Connection>> Connect(const std::string& server) {
  // Both forms connect in blocking mode under a time limit. The local one follows the user's CUPS
  // settings for address and encryption, while a print server is asked on the fixed port.
  http_t* http = server.empty() ? httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                               kLocalTimeoutMs, nullptr)
                                : httpConnect2(server.c_str(), kRemotePort, nullptr, AF_UNSPEC,
                                               HTTP_ENCRYPTION_IF_REQUESTED, 1, kRemoteTimeoutMs, nullptr);
  if (!http) return Unreachable(server);
  return std::make_unique<Connection>(http);
}

// Owns the reply of cupsDoRequest, which may be null when no answer came. The request needs no
// owner, because cupsDoRequest frees it.
class Response {
 public:
  explicit Response(ipp_t* ipp) : ipp_(ipp) {}
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response() {
    if (ipp_) ippDelete(ipp_);
  }
  ipp_t* Get() const { return ipp_; }

 private:
  ipp_t* ipp_;
};

// What a queue's attributes tell.
struct QueueFacts {
  std::string queue;
  std::string deviceURI;
  std::string port;  // the recorded Windows port
  // Empty when the queue has no recorded driver; GetPrinter then shows makeModel in its place.
  std::string driver;
  std::string info;
  std::string location;
  std::string makeModel;
  bool shared = false;
  int state = 0;
  int jobs = 0;
};

// ParseQueues matches the reply by these names, so one dropped from here leaves its QueueFacts
// field at the default without any error.
const char* const kRequested[] = {
    "printer-name",      "device-uri",    "printer-info",     "printer-location",     "printer-make-and-model",
    "printer-is-shared", "printer-state", "queued-job-count", "windows-port-default", "windows-driver-default"};

void AddCommon(ipp_t* request) {
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kRequested)), nullptr, kRequested);
}

std::string Text(ipp_attribute_t* attr) {
  const char* s = ippGetString(attr, 0, nullptr);
  return s ? s : "";
}

// The printers of a response, one per printer group.
std::vector<QueueFacts> ParseQueues(ipp_t* response) {
  std::vector<QueueFacts> out;
  QueueFacts cur;
  // A record without a printer-name is dropped, so calling this for each operation attribute in a
  // row adds nothing.
  auto flush = [&] {
    if (!cur.queue.empty()) out.push_back(cur);
    cur = QueueFacts{};
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || !ippGetName(a)) {
      flush();
      continue;
    }
    const std::string name = ippGetName(a);
    if (name == "printer-name")
      cur.queue = Text(a);
    else if (name == "device-uri")
      cur.deviceURI = Text(a);
    else if (name == "printer-info")
      cur.info = Text(a);
    else if (name == "printer-location")
      cur.location = Text(a);
    else if (name == "printer-make-and-model")
      cur.makeModel = Text(a);
    else if (name == "printer-is-shared")
      cur.shared = ippGetBoolean(a, 0) != 0;
    else if (name == "printer-state")
      cur.state = ippGetInteger(a, 0);
    else if (name == "queued-job-count")
      cur.jobs = ippGetInteger(a, 0);
    else if (name == std::string(kPortAttribute) + "-default")
      cur.port = Text(a);
    else if (name == std::string(kDriverAttribute) + "-default")
      cur.driver = Text(a);
  }
  // The last group has no separator after it and would be lost without this.
  flush();
  return out;
}

// The success statuses end at this value, so a reply that merely ignored some requested attributes
// still counts as good.
bool Failed(ipp_t* response) { return !response || ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE; }

Result<std::vector<QueueFacts>> ListQueues() {
  auto conn = Connect("");
  if (conn.err) return conn.err;
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  AddCommon(request);
  Response response(cupsDoRequest(conn.value->Get(), request, "/"));
  if (!response.Get()) return Unreachable("");
  // CUPS answers not-found when it has no queues at all, which is an empty list here and not a
  // failure.
  if (ippGetStatusCode(response.Get()) == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<QueueFacts>{};
  if (Failed(response.Get())) return Errorf("CUPS-Get-Printers: %s", LastCupsError());
  return ParseQueues(response.Get());
}

// The facts of one queue; ErrorInvalidPrinterName when the scheduler has none of that name.
Result<QueueFacts> QueryQueue(const std::string& server, const std::string& queue) {
  auto conn = Connect(server);
  if (conn.err) return conn.err;
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, server.empty() ? "localhost" : server.c_str(),
                   server.empty() ? 0 : kRemotePort, "/printers/%s", queue.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  // Goes in before the attributes of AddCommon, since IPP wants the target right after the charset
  // and language that ippNewRequest sets.
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  AddCommon(request);
  Response response(cupsDoRequest(conn.value->Get(), request, "/"));
  if (!response.Get()) return Unreachable(server);
  // Only the scheduler's not-found says there is no such queue: a refusal
  // says nothing about it, and a check must not read it as absent.
  const ipp_status_t status = ippGetStatusCode(response.Get());
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return NoQueue(server, queue, LastCupsError());
  if (Failed(response.Get())) {
    // Neither code is ErrorInvalidPrinterName, so ResolveLocal stops here and does not try further
    // forms of the name.
    const bool refused = status == IPP_STATUS_ERROR_FORBIDDEN || status == IPP_STATUS_ERROR_NOT_AUTHENTICATED ||
                         status == IPP_STATUS_ERROR_NOT_AUTHORIZED;
    const std::string where = server.empty() ? "" : " at " + SchedulerAddress(server).Text();
    return Error::Wrap(Sprintf("the CUPS queue %s%s cannot be read: %s", queue, where, LastCupsError()),
                       Code(refused ? ErrorAccessDenied : RpcServerUnavailable));
  }
  auto queues = ParseQueues(response.Get());
  if (queues.empty()) return NoQueue(server, queue, "the scheduler sent no printer attributes");
  return queues.front();
}

// The port recorded with the queue wins; a queue without one shows its device URI.
std::string PortOf(const QueueFacts& q) { return q.port.empty() ? q.deviceURI : q.port; }

// The qualification is needed: an unqualified call would find this one-argument function first and
// never reach the one that takes the queue and its info.
std::string WindowsNameOf(const QueueFacts& q) { return standin::WindowsNameOf(q.queue, q.info); }

// The last answer ResolveLocal had for a name in this process. The updater
// checks a name and then hands it to a printing tool, whose stand-in would ask
// the scheduler the same again: within a moment, with no change made through
// a tool meanwhile (ForgetQueueLookups), that answer serves the tool once.
struct Lookup {
  std::string scheduler;  // cupsServer() when it was asked
  std::string windowsName;
  std::optional<QueueFacts> held;  // none: no queue holds the name
  // The queue found under the current form of the name although it holds a different printer.
  std::optional<QueueFacts> other;
  std::chrono::steady_clock::time_point at;
};
constexpr auto kLookupReuse = std::chrono::milliseconds(500);

// A single slot for all threads: each new answer replaces the one before it, and mu guards every
// access.
struct LookupMemo {
  std::mutex mu;
  std::optional<Lookup> last;
};
LookupMemo& Memo() {
  static LookupMemo m;
  return m;
}

Error NotHeld(std::string_view windowsName) {
  return Error::Wrap(Sprintf("no CUPS queue holds the printer %q", windowsName), Code(ErrorInvalidPrinterName));
}

// The local queue that holds the Windows name; ErrorInvalidPrinterName when
// none does. One request for each form of the name, until one holds it; when
// the current form's queue holds another printer, *other gets its facts.
// reuse: the memo's answer for the same name, when it is fresh, in place of asking.
Result<QueueFacts> ResolveLocal(std::string_view windowsName, std::optional<QueueFacts>* other = nullptr,
                                bool reuse = false) {
  const std::string scheduler = cupsServer();
  if (reuse) {
    std::lock_guard lock(Memo().mu);
    auto& last = Memo().last;
    // The scheduler is compared too, so an answer from one address never serves after the process
    // has been pointed at another.
    if (last && last->windowsName == windowsName && last->scheduler == scheduler &&
        std::chrono::steady_clock::now() - last->at <= kLookupReuse) {
      // Taking the answer out is what limits it to one use. If a lookup is remembered at 0 ms, a
      // second one at 200 ms gets it, and a third at 300 ms asks the scheduler again.
      Lookup l = std::move(*last);
      last.reset();
      if (other) *other = l.other;
      if (l.held) return *l.held;
      return NotHeld(windowsName);
    }
  }
  // Locks only to store, so no request ever runs under the memo's mutex. The age counts from the
  // moment the answer is known, not from the start of the lookup.
  auto remember = [&](std::optional<QueueFacts> held, std::optional<QueueFacts> taken) {
    std::lock_guard lock(Memo().mu);
    Memo().last = Lookup{scheduler, std::string(windowsName), std::move(held), std::move(taken),
                         std::chrono::steady_clock::now()};
  };
  std::optional<QueueFacts> taken;
  bool first = true;
  for (const auto& candidate : QueueCandidates(windowsName)) {
    auto q = QueryQueue("", candidate);
    // Must come before the continue below, so that the second form is not taken for the current
    // one when the first has no queue.
    const bool current = std::exchange(first, false);
    if (q.err.Is(Code(ErrorInvalidPrinterName))) continue;
    // The question stays open, so the lookup fails instead of reporting the name as free. An older
    // remembered answer is dropped with it.
    if (q.err) {
      ForgetQueueLookups();
      return q.err;
    }
    // Finding a queue is not enough, since it may belong to another printer; its own Windows name
    // has to match as well.
    if (SameQueueName(WindowsNameOf(q.value), windowsName)) {
      remember(q.value, std::nullopt);
      return q;
    }
    if (current) taken = q.value;
  }
  // Absence is remembered like a hit. The facts are copied into the memo first, because the next
  // step moves them out.
  remember(std::nullopt, taken);
  if (other) *other = std::move(taken);
  return NotHeld(windowsName);
}

// True for names such as \\print1\Office, which start with two backslashes.
bool IsConnectionName(const std::string& windowsName) { return windowsName.rfind("\\\\", 0) == 0; }

// Lays records and their texts into a caller's buffer: the records first,
// then the UTF-16 texts they point to.
class Packer {
 public:
  // Converts the texts up front so that the size is known before anything is written. Each text
  // counts its terminator, even an empty one that Put later skips: a 24-byte record with "Office"
  // and "" needs 24 + 14 + 2 = 40 bytes.
  Packer(size_t recordBytes, const std::vector<std::string>& texts) : recordBytes_(recordBytes) {
    size_t bytes = recordBytes;
    for (const auto& t : texts) {
      wide_.push_back(ToUTF16(t));
      bytes += (wide_.back().size() + 1) * sizeof(char16_t);
    }
    total_ = bytes;
  }
  uint32_t Needed() const { return static_cast<uint32_t>(total_); }
  // A null buffer never fits, which lets a caller ask for the size alone.
  bool Fits(const uint8_t* buffer, uint32_t size) const { return buffer && size >= total_; }
  // Writes text number i and returns where it lies in the buffer; "" gives null.
  char16_t* Put(uint8_t* buffer, size_t i) {
    // Zero means that nothing has been placed yet, so the first text starts right behind the
    // records.
    if (cursor_ == 0) cursor_ = recordBytes_;
    const std::u16string& w = wide_[i];
    if (w.empty()) return nullptr;
    auto* at = reinterpret_cast<char16_t*>(buffer + cursor_);
    std::memcpy(at, w.c_str(), (w.size() + 1) * sizeof(char16_t));
    cursor_ += (w.size() + 1) * sizeof(char16_t);
    // An absolute address inside the caller's buffer: the records stay valid only while that
    // buffer lives and is not moved.
    return at;
  }

 private:
  size_t recordBytes_;
  size_t total_ = 0;
  size_t cursor_ = 0;
  std::vector<std::u16string> wide_;
};

}  // namespace

// Takes the memo's mutex itself, so it must not be called with that mutex held.
void ForgetQueueLookups() {
  std::lock_guard lock(Memo().mu);
  Memo().last.reset();
}

// Absence is a success with an empty name; an error means that the scheduler gave no usable
// answer, and callers must keep the two apart.
Result<std::string> FindLocalQueue(std::string_view windowsName) {
  auto q = ResolveLocal(windowsName, nullptr, true);
  if (q.err.Is(Code(ErrorInvalidPrinterName))) return std::string();
  if (q.err) return q.err;
  return q.value.queue;
}

// Gives the queue that already holds the printer, or else the name a new queue would get. A name
// that CheckedQueueName rejects fails before any lookup, and a name in use by another printer is
// an error that tells which one.
Result<std::string> QueueForPrinter(std::string_view windowsName) {
  auto queue = CheckedQueueName(windowsName);
  if (queue.err) return queue.err;
  std::optional<QueueFacts> other;
  auto held = ResolveLocal(windowsName, &other, true);
  if (!held.err) return held.value.queue;
  if (!held.err.Is(Code(ErrorInvalidPrinterName))) return held.err;
  if (!other) return queue.value;
  return Errorf("the queue name %s is taken by the printer %q", queue.value, WindowsNameOf(*other));
}

CupsSpooler::CupsSpooler(std::string stateDir) : stateDir_(std::move(stateDir)) {}

size_t CupsSpooler::OpenHandles() const {
  std::lock_guard lock(mu_);
  return handles_.size();
}

Error CupsSpooler::GetDefaultPrinter(char16_t* buffer, uint32_t* size) {
  if (!size) return Code(ErrorInvalidParameter);
  // The user's own default (lpoptions) before the scheduler's.
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
  // A scheduler that is down is told apart from a missing default, which gets ErrorFileNotFound.
  if (!dest) {
    if (cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) return Unreachable("");
    return Error::Wrap(Sprintf("CUPS: %s", LastCupsError()), Code(ErrorFileNotFound));
  }
  // Copied because the destination is freed next. The queue is then queried, since the caller
  // wants the Windows name and not the queue's.
  const std::string queue = dest->name ? dest->name : "";
  cupsFreeDests(1, dest);
  auto facts = QueryQueue("", queue);
  if (facts.err.Is(Code(ErrorInvalidPrinterName)))
    return Error::Wrap(Sprintf("the default destination is gone: %s", facts.err.Text()), Code(ErrorFileNotFound));
  if (facts.err) return facts.err;
  std::u16string name = ToUTF16(WindowsNameOf(facts.value));
  // Counted in UTF-16 units with the terminator: "Office" needs 7 units, which are 14 bytes in the
  // copy below.
  const auto units = static_cast<uint32_t>(name.size() + 1);
  if (!buffer || *size < units) {
    *size = units;
    return Code(ErrorInsufficientBuffer);
  }
  std::memcpy(buffer, name.c_str(), units * sizeof(char16_t));
  *size = units;
  return {};
}

Error CupsSpooler::ClosePrinter(RawPrinterHandle printer) {
  std::lock_guard lock(mu_);
  // Closing a handle twice ends here as well. There is no connection to shut, because a handle
  // holds only names.
  if (handles_.erase(printer) == 0) return Code(ErrorInvalidHandle);
  return {};
}

Error CupsSpooler::OpenPrinter(const char16_t* printerName, RawPrinterHandle* printer, const void* /*defaults*/) {
  if (!printerName || !printer) return Code(ErrorInvalidParameter);
  Target target{FromUTF16(printerName), "", ""};
  if (target.windowsName.empty()) return Error::Wrap("the printer name is empty", Code(ErrorInvalidPrinterName));
  // Asks afresh without reusing the memo, though the answer is remembered. The local scheduler
  // comes first, so a local queue that holds a name like \\print1\Office is used and target.server
  // stays empty.
  auto local = ResolveLocal(target.windowsName);
  if (!local.err) {
    target.queue = local.value.queue;
    target.heldName = WindowsNameOf(local.value);
  }
  if (local.err) {
    auto split = SplitConnectionName(target.windowsName);
    // The print server is tried only when the local scheduler clearly has no such queue and the
    // name splits into server and queue. Any other failure is returned as it is.
    if (!local.err.Is(Code(ErrorInvalidPrinterName)) || !split) return local.err;
    target.server = split->first;
    target.queue = split->second;
    // Only proves that the queue exists; its facts are dropped, and GetPrinter at level 2 asks
    // again.
    auto remote = QueryQueue(target.server, target.queue);
    if (remote.err) return remote.err;
  }
  // Locked only now, so slow requests do not hold up calls on other handles.
  std::lock_guard lock(mu_);
  *printer = next_++;
  handles_.emplace(*printer, std::move(target));
  return {};
}

Error CupsSpooler::GetPrinter(RawPrinterHandle printer, uint32_t level, uint8_t* buffer, uint32_t bufSize,
                              uint32_t* needed) {
  Target target;
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(printer);
    if (it == handles_.end()) return Code(ErrorInvalidHandle);
    // A copy, so that the requests below run unlocked and a ClosePrinter in another thread cannot
    // pull the entry away.
    target = it->second;
  }
  if (level != 2 && level != 4) return Code(ErrorInvalidLevel);
  if (!needed) return Code(ErrorInvalidParameter);
  if (level == 4) return NameRecord(target, buffer, bufSize, needed);
  // Asked on each call, so the call for the size and the call for the data may see different
  // facts. If the texts grew in between, the second call reports ErrorInsufficientBuffer with the
  // new size.
  auto facts = QueryQueue(target.server, target.queue);
  if (facts.err) return facts.err;
  const QueueFacts& q = facts.value;
  // A local queue that holds a connection name counts as a network printer too, and its server is
  // then cut out of the name below.
  const bool connection = !target.server.empty() || IsConnectionName(target.windowsName);
  std::string server;
  if (!target.server.empty())
    server = "\\\\" + target.server;
  else if (auto split = SplitConnectionName(target.windowsName))
    server = "\\\\" + split->first;
  // An info text that only repeats the printer's name says nothing more, so it is not shown as a
  // comment.
  const std::string comment = q.info == target.windowsName ? "" : q.info;
  // The order of these texts is the numbering that the Put calls rely on, so both must change
  // together. The empty entries keep their numbers and become null pointers.
  Packer pack(sizeof(PrinterInfo2W),
              {server, target.windowsName, "", PortOf(q), q.driver.empty() ? q.makeModel : q.driver, comment,
               q.location, "winprint", "RAW", ""});
  *needed = pack.Needed();
  if (!pack.Fits(buffer, bufSize)) return Code(ErrorInsufficientBuffer);
  PrinterInfo2W rec{};
  rec.ServerName = pack.Put(buffer, 0);
  rec.PrinterName = pack.Put(buffer, 1);
  rec.ShareName = pack.Put(buffer, 2);
  rec.PortName = pack.Put(buffer, 3);
  rec.DriverName = pack.Put(buffer, 4);
  rec.Comment = pack.Put(buffer, 5);
  rec.Location = pack.Put(buffer, 6);
  rec.PrintProcessor = pack.Put(buffer, 7);
  rec.Datatype = pack.Put(buffer, 8);
  rec.Parameters = pack.Put(buffer, 9);
  rec.Attributes =
      (q.shared ? PrinterAttributeShared : 0) | (connection ? PrinterAttributeNetwork : PrinterAttributeLocal);
  // Just the stopped state maps to a status bit; all others read as 0.
  rec.Status = q.state == kStateStopped ? PrinterStatusPaused : 0;
  rec.Jobs = static_cast<uint32_t>(q.jobs);
  // Built aside and copied as bytes, so the caller's buffer needs no alignment for the record.
  std::memcpy(buffer, &rec, sizeof rec);
  return {};
}

// Level 4 tells what the handle's open learnt, as the Windows spooler answers
// it from its own records: no request.
Error CupsSpooler::NameRecord(const Target& target, uint8_t* buffer, uint32_t bufSize, uint32_t* needed) {
  const bool connection = !target.server.empty();
  // The name the local queue really holds, which may be spelled unlike the one opened. Handles to
  // a print server have no held name and show the opened one.
  const std::string name = target.heldName.empty() ? target.windowsName : target.heldName;
  Packer pack(sizeof(PrinterInfo4W), {name, connection ? "\\\\" + target.server : ""});
  *needed = pack.Needed();
  if (!pack.Fits(buffer, bufSize)) return Code(ErrorInsufficientBuffer);
  PrinterInfo4W rec{};
  rec.PrinterName = pack.Put(buffer, 0);
  rec.ServerName = pack.Put(buffer, 1);
  rec.Attributes = connection ? PrinterAttributeNetwork : PrinterAttributeLocal;
  std::memcpy(buffer, &rec, sizeof rec);
  return {};
}

Error CupsSpooler::EnumPrinters(uint32_t flags, const char16_t* name, uint32_t level, uint8_t* buffer, uint32_t bufSize,
                                uint32_t* needed, uint32_t* returned) {
  if (!needed || !returned) return Code(ErrorInvalidParameter);
  *returned = 0;
  if (name && *name) return Code(ErrorInvalidParameter);
  if (level != 5) return Code(ErrorInvalidLevel);
  auto queues = ListQueues();
  if (queues.err) return queues.err;
  std::vector<QueueFacts> picked;
  std::vector<std::string> texts;
  for (const auto& q : queues.value) {
    const std::string windowsName = WindowsNameOf(q);
    const bool connection = IsConnectionName(windowsName);
    // Each queue is of exactly one kind: flags 2 skips names like \\print1\Office, 4 keeps only
    // those, and 6 takes both.
    if (!(flags & (connection ? PrinterEnumConnections : PrinterEnumLocal))) continue;
    picked.push_back(q);
    // Two texts per picked queue, so those of queue i are numbers 2 * i and 2 * i + 1.
    texts.push_back(windowsName);
    texts.push_back(PortOf(q));
  }
  // All records come first, then all texts: with two queues the first text starts at byte 64.
  Packer pack(picked.size() * PrinterInfo5Stride, texts);
  *needed = pack.Needed();
  // Must precede the fit check, or a null buffer would turn an empty list into
  // ErrorInsufficientBuffer.
  if (picked.empty()) return {};
  if (!pack.Fits(buffer, bufSize)) return Code(ErrorInsufficientBuffer);
  for (size_t i = 0; i < picked.size(); ++i) {
    PrinterInfo5W rec{};
    rec.PrinterName = pack.Put(buffer, 2 * i);
    rec.PortName = pack.Put(buffer, 2 * i + 1);
    const bool connection = IsConnectionName(texts[2 * i]);
    rec.Attributes = (picked[i].shared ? PrinterAttributeShared : 0) |
                     (connection ? PrinterAttributeNetwork : PrinterAttributeLocal);
    // Fixed values, as the queue's facts hold nothing to fill the two timeouts from.
    rec.DeviceNotSelectedTimeout = 15000;
    rec.TransmissionRetryTimeout = 45000;
    std::memcpy(buffer + i * PrinterInfo5Stride, &rec, sizeof rec);
  }
  *returned = static_cast<uint32_t>(picked.size());
  return {};
}

Error CupsSpooler::EnumPrinterDrivers(const char16_t* name, const char16_t* environment, uint32_t level,
                                      uint8_t* buffer, uint32_t bufSize, uint32_t* needed, uint32_t* returned) {
  if (!needed || !returned) return Code(ErrorInvalidParameter);
  *returned = 0;
  if ((name && *name) || (environment && *environment)) return Code(ErrorInvalidParameter);
  if (level != 8) return Code(ErrorInvalidLevel);
  auto drivers = ReadDrivers(stateDir_);
  // Only the text of the cause is kept; callers see the code of an unreachable spooler.
  if (drivers.err) return Error::Wrap(drivers.err.Text(), Code(RpcServerUnavailable));
  std::vector<std::string> texts;
  // Four texts per driver in this order, so text k of driver i is number 4 * i + k; the ppd of the
  // second driver is number 7.
  for (const auto& d : drivers.value) {
    texts.push_back(d.name);
    texts.push_back("Windows x64");
    texts.push_back(d.file);
    texts.push_back(d.ppd);
  }
  Packer pack(drivers.value.size() * DriverInfo8Stride, texts);
  *needed = pack.Needed();
  if (drivers.value.empty()) return {};
  if (!pack.Fits(buffer, bufSize)) return Code(ErrorInsufficientBuffer);
  for (size_t i = 0; i < drivers.value.size(); ++i) {
    // Members not set below stay null or zero, so readers must expect null texts.
    DriverInfo8W rec{};
    rec.Version = 3;
    rec.Name = pack.Put(buffer, 4 * i);
    rec.Environment = pack.Put(buffer, 4 * i + 1);
    rec.InfPath = pack.Put(buffer, 4 * i + 2);
    rec.DataFile = pack.Put(buffer, 4 * i + 3);
    std::memcpy(buffer + i * DriverInfo8Stride, &rec, sizeof rec);
  }
  *returned = static_cast<uint32_t>(drivers.value.size());
  return {};
}

Error CupsSpooler::WritePrinter(RawPrinterHandle printer, const void* buffer, uint32_t bufSize, uint32_t* written) {
  Target target;
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(printer);
    if (it == handles_.end()) return Code(ErrorInvalidHandle);
    target = it->second;
  }
  // A null buffer is accepted with size 0, which then succeeds without creating a job.
  if (!written || (!buffer && bufSize > 0)) return Code(ErrorInvalidParameter);
  *written = 0;
  if (bufSize == 0) return {};
  auto conn = Connect(target.server);
  if (conn.err) return conn.err;
  // Borrowed from conn, which has to stay alive until the document is finished.
  http_t* http = conn.value->Get();
  // Each call makes a job of its own, so data split over two calls prints as two jobs.
  int job = cupsCreateJob(http, target.queue.c_str(), "WritePrinter", 0, nullptr);
  if (job == 0) return Errorf("failed to create a job: %s", LastCupsError());
  // The raw format keeps CUPS from filtering the data, and the final 1 marks the job's last
  // document, so that it can print once finished.
  if (cupsStartDocument(http, target.queue.c_str(), job, "WritePrinter", CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE)
    return Errorf("failed to start the document: %s", LastCupsError());
  if (cupsWriteRequestData(http, static_cast<const char*>(buffer), bufSize) != HTTP_STATUS_CONTINUE) {
    (void)cupsFinishDocument(http, target.queue.c_str());
    return Errorf("failed to send the document: %s", LastCupsError());
  }
  // The scheduler's verdict on the whole document arrives here. *written is set only after it, so
  // every earlier failure leaves 0.
  if (cupsFinishDocument(http, target.queue.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE)
    return Errorf("failed to finish the document: %s", LastCupsError());
  *written = bufSize;
  return {};
}

}  // namespace kit::print::winprint::standin
