/*
 * Describes the known printer drivers and fingerprints their archives, so that a changed archive
 * shows up as a changed driver definition. KindOf maps a driver name to a kind, and Get builds the
 * definition for it, hashing the archive found in the drivers folder below the data folder.
 * SetDataDir has to come before definitions are built, as a digest is taken at that moment and is
 * empty when the archive can't be read.
 */
#include "client/drivers/drivers.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "kit/base/format.hpp"
#include "kit/log/log.hpp"

namespace client::drivers {

namespace {

// The path is shared by the whole process. Readers take the mutex shared and SetDataDir takes it
// exclusively.
struct dataDirState {
  std::shared_mutex mu;
  std::string dataDir = "data";
};

dataDirState& state() {
  static dataDirState s;
  return s;
}

// A digest that cannot be computed is left empty; discovery goes on.
std::string hashOrEmpty(std::string_view archiveName) { return getHash(archiveName).value; }

}  // namespace

// Names are compared exactly, including case. Unknown and empty names fall through to
// GenericPostScript.
Driver KindOf(std::string_view driverName) {
  if (driverName == EverywhereDriverName) return IPPEverywhere;
  if (driverName == GlobalPostScriptDriverName) return ZentrelGlobalPostScript;
  return GenericPostScript;
}

entity::PrinterDriver Driver::Get() const {
  // This driver has no file or archive, so its definition needs no digest and no disk access. The
  // other kinds read their archive on each call.
  if (*this == IPPEverywhere) {
    entity::PrinterDriver d;
    d.Name = std::string(EverywhereDriverName);
    d.OS = "windows";
    return d;
  }
  if (*this == ZentrelGlobalPostScript) return getWindowsDriver();
  return getMacOSDriver();
}

entity::PrinterDriver DefaultForOS() { return ZentrelGlobalPostScript.Get(); }

entity::PrinterDriver getWindowsDriver() {
  entity::PrinterDriver d;
  d.Name = std::string(GlobalPostScriptDriverName);
  d.File = "ztglobal.inf";
  d.Zip = {std::string(GlobalPostScriptZip), hashOrEmpty(GlobalPostScriptZip)};
  return d;
}

entity::PrinterDriver getMacOSDriver() {
  entity::PrinterDriver d;
  d.Name = "Generic PostScript Printer";
  d.File = "Generic-Postscript-MacOS-Catalina.ppd";
  d.Zip = {std::string(GenericPostScriptZip), hashOrEmpty(GenericPostScriptZip)};
  return d;
}

void SetDataDir(const std::string& dataDir) {
  std::unique_lock lock(state().mu);
  state().dataDir = dataDir;
}

std::string DriversDir() {
  // The path is built under the lock and returned as a new string, so callers hold no reference to
  // the shared value.
  std::shared_lock lock(state().mu);
  return (std::filesystem::path(state().dataDir) / "drivers").string();
}

kit::Result<std::string> getHash(std::string_view archiveName) {
  return fileHashProvider(EVP_sha256(), (std::filesystem::path(DriversDir()) / archiveName).string());
}

kit::Result<std::string> fileHashProvider(const EVP_MD* hash, const std::string& path) {
  // The smart pointer closes the file on each return path and does not call fclose when fopen gave
  // null.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    auto err = kit::Errorf("open %s: %s", path, std::strerror(errno));
    kit::log::WithError(err).Info("Nimbra Auto Import: Hash fileopen error");
    return err;
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), hash, nullptr) != 1) {
    auto err = kit::Errorf("read %s: digest cannot be set up", path);
    kit::log::WithError(err).Info("Nimbra Auto Import: Hash calculation error");
    return err;
  }
  std::vector<unsigned char> buf(64 * 1024);
  bool digested = true;
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) {
      digested = false;
      break;
    }
    // A short read means end of file or an error, and ferror tells them apart below. A file of
    // 100,000 bytes takes reads of 65,536 and 34,464. One of exactly 65,536 needs a second read of
    // 0 bytes, which skips the update.
    if (n < buf.size()) break;
  }
  if (!digested || std::ferror(f.get())) {
    auto err = digested ? kit::Errorf("read %s: %s", path, std::strerror(errno))
                        : kit::Errorf("read %s: digest update failed", path);
    kit::log::WithError(err).Info("Nimbra Auto Import: Hash calculation error");
    return err;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), sum, &len);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of a byte goes first, so 0xAF becomes "af". SHA-256 gives 32 bytes and thus 64
    // characters.
    hex.push_back(digits[sum[i] >> 4]);
    hex.push_back(digits[sum[i] & 0xf]);
  }
  return hex;
}

}  // namespace client::drivers
