/*
 * Keeps one user's printer definitions in a JSON file whose path Initialise sets, so it has to run
 * before the other operations. GetInstalled goes from file to text to JSON to PrinterDef and reads
 * the disk afresh on each call; SavePrinters goes the other way and swaps the whole file. The
 * store's lock covers both the path and the file work, but only among users of the same Store
 * object. The free functions at the end forward to one process-wide store.
 */
#include "usercontextservice/printers/printers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "kit/base/format.hpp"
#include "kit/base/io.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/log/log.hpp"
#include "usercontextservice/storeutil/storeutil.hpp"

namespace usercontextservice::printers {

namespace {

using kit::jsonutil::Json;
using kit::jsonutil::ObjectReader;
using kit::jsonutil::OrderedJson;

constexpr unsigned kFileMode = 0600;

// A failed close is only logged: the text has been read by then, so the caller's result still
// stands.
void closeFile(kit::File& file) {
  if (kit::Error err = file.Close()) {
    kit::log::WithError(err).WithFields("file", file.Name()).Error("Printers: failed to close file");
  }
}

}  // namespace

// The order of these assignments is the key order in the saved file.
OrderedJson ToJSON(const PrinterDef& p) {
  OrderedJson j = OrderedJson::object();
  j["name"] = p.Name;
  j["description"] = p.Description;
  j["driver"] = client::entity::ToJSON(p.Driver);
  j["connection"] = client::entity::ToJSON(p.Connection);
  j["cloudPrintLink"] = p.CloudPrintLink;
  j["authMode"] = p.AuthMode;
  return j;
}

// A key that is absent is no error and leaves its field as it was; Err() reports the outcome of
// the whole chain.
kit::Error FromJSON(const Json& j, PrinterDef& out) {
  return ObjectReader(j, "PrinterDef")
      .Read("name", out.Name)
      .Read("description", out.Description)
      .Read("driver", out.Driver)
      .Read("connection", out.Connection)
      .Read("cloudPrintLink", out.CloudPrintLink)
      .Read("authMode", out.AuthMode)
      .Err();
}

void Store::Initialise(const std::string& userAppDir) {
  kit::log::WithFields("userDir", userAppDir).Info("Initialise");
  std::unique_lock lock(mu_);
  path_ = (std::filesystem::path(userAppDir) / FileName).string();
}

std::string Store::Path() const {
  std::shared_lock lock(mu_);
  return path_;
}

kit::Result<std::vector<PrinterDef>> Store::GetInstalled() {
  std::shared_lock lock(mu_);
  // FileExists is false only for a missing file, so a path that fails for another reason goes on
  // to Open and comes back as an error instead of an empty list.
  if (!storeutil::FileExists(path_)) {
    kit::log::Debug("No installed printers file, assume no print queues installed yet");
    return std::vector<PrinterDef>{};
  }
  auto file = kit::File::Open(path_, O_RDONLY | O_CLOEXEC);
  if (file.err) return kit::Errorf("failed to open destination file %s: %w", path_, file.err);
  auto text = kit::ReadAll(*file.value);
  closeFile(*file.value);

  std::vector<PrinterDef> printers;
  // A read failure, broken JSON and a value of the wrong shape all end in err, and so share one
  // log line and one empty result.
  kit::Error err = text.err;
  if (!err) {
    auto value = storeutil::DecodeFirst(text.value);
    err = value.err ? value.err : kit::jsonutil::Decode(value.value, printers);
  }
  if (err) {
    kit::log::WithError(err)
        .WithFields("printersPath", path_)
        .Error("Printers file cannot be decoded, no queues returned.");
    return std::vector<PrinterDef>{};
  }
  kit::log::WithFields("printerCount", printers.size()).Info("Retrieving printers...");
  return printers;
}

kit::Error Store::SavePrinters(const std::optional<std::vector<PrinterDef>>& printers) {
  std::unique_lock lock(mu_);
  // An absent list is refused before the file is touched, while an empty list is valid and is
  // stored as "[]".
  if (!printers) return kit::Error::New("printersToSave cannot be nil");
  kit::log::WithFields("count", printers->size()).Info("Saving printers...");
  OrderedJson list = kit::jsonutil::ToJSONList(*printers);
  if (kit::Error err = storeutil::ReplaceFile(path_, storeutil::EncodeLine(list), kFileMode)) {
    return kit::Errorf("failed to open destination file %s: %w", path_, err);
  }
  return {};
}

kit::Error Store::Empty() {
  std::unique_lock lock(mu_);
  if (::unlink(path_.c_str()) != 0) return kit::PathError("remove", path_, errno);
  return {};
}

Store& DefaultStore() {
  static Store* store = new Store();  // never destroyed: request tasks may still use it at exit
  return *store;
}

void Initialise(const std::string& userAppDir) { DefaultStore().Initialise(userAppDir); }
kit::Result<std::vector<PrinterDef>> GetInstalled() { return DefaultStore().GetInstalled(); }
kit::Error SavePrinters(const std::optional<std::vector<PrinterDef>>& printers) {
  return DefaultStore().SavePrinters(printers);
}
kit::Error Empty() { return DefaultStore().Empty(); }

}  // namespace usercontextservice::printers
