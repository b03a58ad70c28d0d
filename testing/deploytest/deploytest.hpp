// Fixtures of the printer deployment's tests: a stand-in printer updater that
// records its argument lists and exits with scripted codes, zip archives made
// on the spot, and temporary folders that remove themselves.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/config/config.hpp"
#include "client/nimbra/nimbraapi/client.hpp"
#include "kit/base/error.hpp"

namespace testing_deploytest {

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// While alive, the process's configuration is loaded from a data folder of
// its own, with the given known host and forced link.
class ConfigScope {
 public:
  explicit ConfigScope(const std::string& knownHostBaseURL = "", const std::string& forceCloudPrintLink = "");
  ~ConfigScope();
  const std::string& DataDir() const { return data_.Path(); }

 private:
  TempDir data_;
};

// A shell script named zt-printer-updater in a folder of its own. Each run
// appends its arguments to a log beside it and exits with the code scripted
// for its command and printer (-n), else for its command, else 0.
class FakeUpdater {
 public:
  FakeUpdater();
  const std::string& Path() const { return path_; }
  const std::string& Folder() const { return dir_.Path(); }

  // The exit code of every run of command (the first argument).
  void SetExit(const std::string& command, int code);
  // The exit code of command for the printer named after "-n".
  void SetExit(const std::string& command, const std::string& printer, int code);
  // Every run sleeps this many seconds before exiting.
  void SetSleep(double seconds);

  // The argument lists of the runs so far, in order.
  std::vector<std::vector<std::string>> Calls() const;
  // The argument lists whose first argument is command.
  std::vector<std::vector<std::string>> CallsOf(const std::string& command) const;
  void ClearCalls();

 private:
  TempDir dir_;
  std::string path_;
};

// A print-server client with a scripted printer list, standing in for a cloud
// print client: ready, lists its printers, sends nothing.
class ScriptedClient final : public client::nimbra::nimbraapi::Client {
 public:
  explicit ScriptedClient(client::nimbra::nimbraapi::Printers printers, kit::Error err = {})
      : printers_(std::move(printers)), err_(std::move(err)) {}
  kit::Error Close() override { return {}; }
  kit::Result<client::nimbra::nimbraapi::Printers> GetPrinters(const kit::Context&) override {
    return {printers_, err_};
  }
  bool IsReady(const kit::Context&) override { return true; }
  kit::Result<std::vector<client::api::nimbra::Printer>> QueryPrinters(const kit::Context&) override {
    return {printers_, err_};
  }
  kit::Result<client::api::nimbra::JobResponse> SendPrintJob(const kit::Context&, client::api::nimbra::JobParams,
                                                             std::shared_ptr<kit::Reader>, int64_t) override {
    return kit::Error::New("the scripted client sends no jobs");
  }
  kit::Result<client::api::nimbra::ServerInfo> ServerInfo(const kit::Context&) override {
    return client::api::nimbra::ServerInfo{};
  }

 private:
  client::nimbra::nimbraapi::Printers printers_;
  kit::Error err_;
};

// A cloud print link that validates: a host in the cloud domains and a share
// token for the organisation and server (unsigned, as no signature is checked).
std::string CloudLink(const std::string& org, const std::string& server, const std::string& path = "/link");

// Writes a zip archive holding the files (relative path, content).
kit::Error WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace testing_deploytest
