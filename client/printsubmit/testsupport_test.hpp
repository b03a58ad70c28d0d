// Test helpers of the submitter: a per-test spool folder, an event recorder, the IPP request's
// document, and a scripted cloud print client that keeps to the cloud client's rules.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/api/nimbra/client.hpp"
#include "client/api/nimbra/error.hpp"
#include "client/auth/auth.hpp"
#include "client/event/event.hpp"
#include "kit/base/format.hpp"
#include "kit/base/io.hpp"

namespace printsubmit_test {

using namespace std::chrono_literals;
namespace nimbra = client::api::nimbra;

// Polls until pred holds; false after the limit.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A folder of its own for one test's spool files.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "printsubmit-test.XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? made : "";
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path_, ec)) names.push_back(e.path().filename());
    return names;
  }

 private:
  std::string path_;
};

// Every published event, in order.
class EventLog {
 public:
  void Publish(std::any e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(Describe(e));
    return out;
  }
  size_t Count(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& t : Texts()) n += t.starts_with(prefix);
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  static std::string Describe(const std::any& e) {
    using namespace client;
    if (auto* s = std::any_cast<event::PrintJobSucceeded>(&e)) {
      return kit::Sprintf("succeeded %s|%s", s->PrinterName, s->DocumentName);
    }
    if (auto* f = std::any_cast<event::PrintJobFailed>(&e)) {
      return kit::Sprintf("failed %s|%s|%s", f->PrinterName, f->DocumentName, f->ErrMsg);
    }
    if (auto* a = std::any_cast<auth::AuthenticationFailedEvent>(&e)) {
      return kit::Sprintf("signin %s|%t", a->PrinterName, a->PreviousCredentialsFailed);
    }
    if (auto* a = std::any_cast<event::AuthenticationSucceeded>(&e)) {
      std::string text = "signedin";
      for (const auto& [k, v] : a->TokenMap) text += " " + k + "=" + v;
      return text;
    }
    return "other";
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::any> events_;
};

// The IPP request's document: readable until the request ends.
class RequestBody final : public kit::ReadCloser {
 public:
  explicit RequestBody(std::string data) : data_(std::move(data)) {}
  kit::IoResult Read(std::span<char> buf) override {
    std::lock_guard lock(mu_);
    if (closed_) return {0, kit::ErrClosed};
    if (pos_ >= data_.size()) return {0, kit::ErrEOF};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }
  kit::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }

 private:
  std::mutex mu_;
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// One scripted reply of the print server behind a cloud print session.
struct Reply {
  std::string err;        // the server's error text; empty for success
  std::string token;      // the remembered token of a success
  int64_t readFirst = 0;  // bytes of the document read before the error comes
  bool hold = false;      // wait in the send until Release
};

// Keeps to the cloud print client's send: its three refusals, the job details
// first (an error reply there reads none of the document), then the document
// from the reader's position; the answer's ID is the parameters' ID.
class ScriptedCloudClient final : public nimbra::Client {
 public:
  struct Call {
    nimbra::JobParams params;
    int64_t length = 0;
    std::string document;
  };

  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) replies_.push_back(std::move(r));
  }
  void SetConnected(bool on) {
    std::lock_guard lock(mu_);
    connected_ = on;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Holding() const {
    std::lock_guard lock(mu_);
    return holding_;
  }

  bool IsReady(const kit::Context&) override { return true; }
  kit::Result<std::vector<nimbra::Printer>> QueryPrinters(const kit::Context&) override {
    return std::vector<nimbra::Printer>{};
  }
  kit::Result<nimbra::ServerInfo> ServerInfo(const kit::Context&) override { return nimbra::ServerInfo{}; }

  kit::Result<nimbra::JobResponse> SendPrintJob(const kit::Context&, nimbra::JobParams params,
                                                std::shared_ptr<kit::Reader> content, int64_t length) override {
    if (params.PrinterName.empty()) return kit::Error::New("printer URL must be specified");
    if (!content || length == 0) return kit::Error::New("print content and size must be specified");
    Reply reply;
    size_t index = 0;
    {
      std::unique_lock lock(mu_);
      if (!connected_) return kit::Errorf("failed sending print job, connection is down: %v", "peer closed");
      if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
      }
      index = calls_.size();
      calls_.push_back(Call{params, length, ""});
      if (reply.hold) {
        holding_++;
        cv_.wait(lock, [&] { return released_; });
        holding_--;
      }
    }
    int64_t want = reply.err.empty() ? length : reply.readFirst;
    std::string doc;
    char buf[4096];
    while (static_cast<int64_t>(doc.size()) < want) {
      size_t n = static_cast<size_t>(std::min<int64_t>(sizeof buf, want - static_cast<int64_t>(doc.size())));
      auto r = content->Read(std::span<char>(buf, n));
      doc.append(buf, r.n);
      if (r.err) break;
    }
    {
      std::lock_guard lock(mu_);
      calls_[index].document = doc;
    }
    if (!reply.err.empty()) return kit::Errorf("failed to send print job: %w", kit::Error::New(reply.err));
    return nimbra::JobResponse{params.ID, reply.token};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> replies_;
  std::vector<Call> calls_;
  bool connected_ = true;
  bool released_ = false;
  size_t holding_ = 0;
};

// A remembered token as the server issues it: a JSON Web Token with a user name.
inline std::string Base64URL(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += abc[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
  return out;
}

inline std::string MakeToken(std::string_view username, int64_t exp = 1700000000) {
  return Base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." +
         Base64URL(kit::Sprintf(R"({"username":"%s","exp":%d})", username, exp)) + ".c2lnbmF0dXJl";
}

// A document of n bytes that no simple fault would reproduce.
inline std::string Document(size_t n, uint32_t seed = 7) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

}  // namespace printsubmit_test
