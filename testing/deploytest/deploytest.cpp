/*
 * Sets up what a deployment test runs against: a scratch folder, a configuration stored in one, a
 * script that plays the updater, a cloud link and a zip archive. The script and FakeUpdater talk
 * through files in one folder. SetExit and SetSleep leave files that the next run reads, while
 * each run appends to calls.log, which Calls parses back.
 */
#include "testing/deploytest/deploytest.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "kit/jwt/jwt.hpp"

namespace testing_deploytest {

namespace fs = std::filesystem;

namespace {

// Arguments are separated by the unit separator, runs by line ends, so empty
// arguments and blanks survive.
constexpr char kScript[] = R"sh(#!/bin/sh
here=$(dirname "$0")
name=
prev=
for a in "$@"; do
  printf '%s\037' "$a" >> "$here/calls.log.part.$$"
  [ "$prev" = "-n" ] && [ -z "$name" ] && name=$a
  prev=$a
done
printf '\n' >> "$here/calls.log.part.$$"
cat "$here/calls.log.part.$$" >> "$here/calls.log"
rm -f "$here/calls.log.part.$$"
echo "stand-in updater: $1"
[ -f "$here/sleep" ] && sleep "$(cat "$here/sleep")"
code=0
if [ -f "$here/exit.$1.$name" ]; then code=$(cat "$here/exit.$1.$name")
elif [ -f "$here/exit.$1" ]; then code=$(cat "$here/exit.$1"); fi
exit "$code"
)sh";

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

}  // namespace

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the X's in place, so tmpl
  // holds the real folder name afterwards.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/deploytest-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ConfigScope::ConfigScope(const std::string& knownHostBaseURL, const std::string& forceCloudPrintLink) {
  // A throw here skips ~ConfigScope, but data_ is already built and still removes its folder.
  if (auto err = client::config::InitialiseCustom(data_.Path())) throw std::runtime_error(err.Text());
  auto cfg = client::config::Current();
  cfg.KnownHostBaseURL = knownHostBaseURL;
  cfg.ForceCloudPrintLink = forceCloudPrintLink;
  if (auto err = client::config::SaveConfig(cfg)) throw std::runtime_error(err.Text());
}

// data_ is destroyed after this body, so its folder still exists while the cleared settings are
// saved.
ConfigScope::~ConfigScope() {
  auto cfg = client::config::Current();
  cfg.KnownHostBaseURL.clear();
  cfg.ForceCloudPrintLink.clear();
  (void)client::config::SaveConfig(cfg);
}

// path_ is built from dir_, so dir_ must stay declared before it.
FakeUpdater::FakeUpdater() : path_(dir_.Join("zt-printer-updater")) {
  writeFile(path_, kScript);
  ::chmod(path_.c_str(), 0755);
}

void FakeUpdater::SetExit(const std::string& command, int code) {
  writeFile(dir_.Join("exit." + command), std::to_string(code));
}

// The script looks for this file before the one for the command alone. After SetExit("install", 3)
// and SetExit("install", "lab", 0), "install -n lab" exits with 0 and "install -n den" with 3.
void FakeUpdater::SetExit(const std::string& command, const std::string& printer, int code) {
  writeFile(dir_.Join("exit." + command + "." + printer), std::to_string(code));
}

void FakeUpdater::SetSleep(double seconds) { writeFile(dir_.Join("sleep"), std::to_string(seconds)); }

std::vector<std::vector<std::string>> FakeUpdater::Calls() const {
  std::ifstream f(dir_.Join("calls.log"), std::ios::binary);
  std::vector<std::vector<std::string>> calls;
  std::string line;
  // The script ends each argument with a separator, so the last one adds no empty item: "add", ""
  // and "-n" come back as exactly three. A run without arguments gives an empty list, and a
  // missing log gives no calls.
  while (std::getline(f, line)) {
    std::vector<std::string> args;
    std::string arg;
    std::istringstream in(line);
    while (std::getline(in, arg, '\037')) args.push_back(arg);
    calls.push_back(std::move(args));
  }
  return calls;
}

std::vector<std::vector<std::string>> FakeUpdater::CallsOf(const std::string& command) const {
  std::vector<std::vector<std::string>> out;
  // Calls() returns a fresh vector that lives as long as the loop, so its lists can be moved out.
  for (auto& c : Calls()) {
    if (!c.empty() && c[0] == command) out.push_back(std::move(c));
  }
  return out;
}

void FakeUpdater::ClearCalls() {
  std::error_code ec;
  // A missing log is no error here, and the next run creates it again. Scripted exit codes and the
  // sleep stay in force.
  fs::remove(dir_.Join("calls.log"), ec);
}

std::string CloudLink(const std::string& org, const std::string& server, const std::string& path) {
  // The values go into the JSON unescaped, so org and server must hold no quotes or backslashes.
  std::string claims = R"({"sub":"tokenCreation","org":")" + org + R"(","srv":")" + server + R"("})";
  std::string token = kit::jwt::EncodeBase64URL(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      kit::jwt::EncodeBase64URL(claims) + ".c2lnbmF0dXJl";
  return "https://print.nimbraprint.com" + path + "?token=" + token;
}

kit::Error WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), &archive_write_free);
  archive_write_set_format_zip(a.get());
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) {
    return kit::Error::New(archive_error_string(a.get()));
  }
  for (const auto& [name, content] : files) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return kit::Error::New(archive_error_string(a.get()));
    // Only a negative result is a failure; an empty file writes 0 bytes.
    if (archive_write_data(a.get(), content.data(), content.size()) < 0) {
      return kit::Error::New(archive_error_string(a.get()));
    }
  }
  // Closing writes the zip's central directory, so its result is checked here instead of being
  // lost in the deleter.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return kit::Error::New(archive_error_string(a.get()));
  return {};
}

}  // namespace testing_deploytest
