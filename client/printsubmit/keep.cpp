/*
 * Keeps print jobs on disk between runs, one small JSON record per job in a folder the caller
 * names. Saving strips the secrets, encodes the job ID into a file name and replaces the file
 * whole; loading walks the folder, decodes each name and checks it against the record's content.
 * The last IPP job id lies in the same folder under a name the loader skips. The record functions
 * share no state and take no lock; only the process's folder does, behind a mutex. SetDataDir has
 * to run before the first ProcessEndJournal, which fixes the journal's path for good.
 */
#include "client/printsubmit/keep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>

#include "kit/base/format.hpp"
#include "kit/ioutils/ioutils.hpp"
#include "kit/ioutils/storedfile.hpp"
#include "kit/jsonutil/jsonutil.hpp"
#include "kit/log/log.hpp"

namespace client::printsubmit {

namespace {

constexpr std::string_view kRecordPrefix = "job-";
constexpr std::string_view kRecordSuffix = ".json";
constexpr const char* kLastJobIDFile = "last-ipp-job-id";
// A record is a few KiB; anything much larger is not ours.
constexpr int64_t kMaxRecordBytes = 1 << 20;

// A file name for any job ID: letters, digits, "-" and "_" as they are, every other byte as "%XX".
std::string RecordName(const std::string& jobID) {
  std::string out(kRecordPrefix);
  // The unsigned type matters: a negative char is undefined for isalnum and would print more than
  // two hex digits. "a/b" becomes "job-a%2Fb.json", so no ID can lead out of the folder, and "%"
  // itself becomes "%25", which keeps decoding unambiguous.
  for (unsigned char c : jobID) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += kit::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out + std::string(kRecordSuffix);
}

// The job ID a record's file name stands for; empty when the name is not one of ours.
std::string IDFromRecordName(std::string_view name) {
  if (!name.starts_with(kRecordPrefix) || !name.ends_with(kRecordSuffix)) return "";
  // Prefix and suffix cannot overlap, so a name that passed both tests is long enough and the
  // length cannot wrap; "job-.json" leaves an empty ID.
  name = name.substr(kRecordPrefix.size(), name.size() - kRecordPrefix.size() - kRecordSuffix.size());
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] != '%') {
      out += name[i];
      continue;
    }
    // Both digits are checked first, so stoi below cannot throw. A cut escape such as "a%2" makes
    // the whole name invalid.
    if (i + 2 >= name.size() || !std::isxdigit(static_cast<unsigned char>(name[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(name[i + 2])))
      return "";
    out += static_cast<char>(std::stoi(std::string(name.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

kit::Error MakeFolder(const std::string& folder) {
  std::error_code ec;
  // The ids of waiting jobs and their spool files are for this account alone.
  if (std::filesystem::create_directories(folder, ec)) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  if (ec) return kit::Errorf("mkdir %s: %s", folder, ec.message());
  return {};
}

kit::Error WriteDurably(const std::string& folder, const std::string& name, const std::string& data) {
  if (kit::Error err = MakeFolder(folder)) return err;
  return kit::ioutils::ReplaceFile(folder + "/" + name, data, 0600);
}

kit::Result<std::string> ReadCapped(const std::string& path) {
  return kit::ioutils::ReadStoredFile(path, kMaxRecordBytes);
}

// Works on its own copy, so the caller's job keeps its credentials.
api::nimbra::JobParams WithoutSecrets(api::nimbra::JobParams p) {
  p.Credentials = {};
  p.RememberedToken.clear();
  return p;
}

// Guards DataDirFolder, whose reference may be used only while this is held.
std::mutex& DataDirMutex() {
  static std::mutex mu;
  return mu;
}

std::string& DataDirFolder() {
  static std::string folder;
  return folder;
}

}  // namespace

kit::Error SaveKeptJob(const std::string& folder, const KeptJob& job) {
  kit::jsonutil::OrderedJson labels = kit::jsonutil::OrderedJson::object();
  for (const auto& [k, v] : job.labels) labels[k] = v;
  kit::jsonutil::OrderedJson j = {{"jobID", job.jobID},
                                  {"printerName", job.printerName},
                                  {"printLocally", job.printLocally},
                                  {"params", api::nimbra::ToJSON(WithoutSecrets(job.params))},
                                  {"authUsername", job.authUsername},
                                  {"spoolFile", job.spoolFile},
                                  {"contentLength", job.contentLength},
                                  {"labels", labels},
                                  {"stage", job.stage.empty() ? std::string(KeptWaiting) : job.stage},
                                  {"digest", job.digest}};
  return WriteDurably(folder, RecordName(job.jobID), kit::jsonutil::Dump(j));
}

kit::Error RemoveKeptJob(const std::string& folder, const std::string& jobID) {
  std::string path = folder + "/" + RecordName(jobID);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return kit::PathError("remove", path, errno);
  return {};
}

std::vector<LoadedJob> LoadKeptJobs(const std::string& folder) {
  std::vector<LoadedJob> out;
  DIR* d = ::opendir(folder.c_str());
  // A folder that cannot be opened, as before the first job is kept, counts as one without
  // records.
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(kRecordPrefix) && name.ends_with(kRecordSuffix)) names.emplace_back(name);
  }
  ::closedir(d);
  // One bad record does not stop the rest: it is returned with its error and path, so that the
  // caller can report and delete it.
  for (const auto& name : names) {
    LoadedJob loaded;
    loaded.recordPath = folder + "/" + name;
    // A record that cannot be read still names its job by its file name.
    loaded.job.jobID = IDFromRecordName(name);
    auto text = ReadCapped(loaded.recordPath);
    if (text.err) {
      loaded.err = text.err;
      out.push_back(std::move(loaded));
      continue;
    }
    auto parsed = kit::jsonutil::Parse(text.value);
    if (parsed.err || !parsed.value.is_object()) {
      loaded.err = parsed.err ? parsed.err : kit::Error::New("the record is not a JSON object");
      out.push_back(std::move(loaded));
      continue;
    }
    const auto& j = parsed.value;
    KeptJob& k = loaded.job;
    // Read field by field, so that a damaged record still names its job where it can.
    try {
      // A field that is missing or of the wrong type keeps its default; here that is the ID from
      // the file name.
      if (const auto* v = kit::jsonutil::Find(j, "jobID"); v && v->is_string()) k.jobID = v->get<std::string>();
      if (const auto* v = kit::jsonutil::Find(j, "printerName"); v && v->is_string())
        k.printerName = v->get<std::string>();
      if (const auto* v = kit::jsonutil::Find(j, "printLocally"); v && v->is_boolean()) k.printLocally = v->get<bool>();
      if (const auto* v = kit::jsonutil::Find(j, "authUsername"); v && v->is_string())
        k.authUsername = v->get<std::string>();
      if (const auto* v = kit::jsonutil::Find(j, "spoolFile"); v && v->is_string()) k.spoolFile = v->get<std::string>();
      if (const auto* v = kit::jsonutil::Find(j, "contentLength"); v && v->is_number_integer())
        k.contentLength = v->get<int64_t>();
      if (const auto* v = kit::jsonutil::Find(j, "stage"); v && v->is_string()) k.stage = v->get<std::string>();
      if (const auto* v = kit::jsonutil::Find(j, "digest"); v && v->is_string()) k.digest = v->get<std::string>();
      if (const auto* v = kit::jsonutil::Find(j, "labels"); v && v->is_object()) {
        for (const auto& [key, value] : v->items())
          if (value.is_string()) k.labels[key] = value.get<std::string>();
      }
      // Read last, so that a failure here leaves the printer name and labels already filled in.
      const auto* params = kit::jsonutil::Find(j, "params");
      if (!params) {
        loaded.err = kit::Error::New("the record holds no job parameters");
      } else if (kit::Error err = api::nimbra::FromJSON(*params, k.params)) {
        loaded.err = kit::Errorf("the record's job parameters: %w", err);
      }
    } catch (const std::exception& e) {
      loaded.err = kit::Errorf("the record cannot be read: %s", e.what());
    }
    // File name, record and parameters must agree on the ID, since removal finds the file by the
    // ID alone. An earlier error is kept as the more exact one.
    if (!loaded.err && (k.jobID.empty() || k.jobID != k.params.ID || k.jobID != IDFromRecordName(name)))
      loaded.err = kit::Error::New("the record names no job, or another one");
    // Set before the next check, so that a record without a stage must also have a document.
    // Records of ended jobs are saved without one and pass.
    if (k.stage.empty()) k.stage = KeptWaiting;
    if (!loaded.err && k.stage == KeptWaiting && (k.spoolFile.empty() || k.contentLength <= 0))
      loaded.err = kit::Error::New("the record holds no document");
    out.push_back(std::move(loaded));
  }
  return out;
}

int32_t LoadLastJobID(const std::string& folder) {
  auto text = ReadCapped(folder + "/" + kLastJobIDFile);
  // An unreadable or damaged file counts as no id: "41\n" gives 41, while "4x" and an empty file
  // give 0.
  if (text.err) return 0;
  int64_t v = 0;
  for (char c : text.value) {
    if (c == '\n') break;
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    // Tested after every digit, so v stays far below the int64_t limit however long the text is;
    // "2147483648" gives 0.
    if (v > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(v);
}

kit::Error SaveLastJobID(const std::string& folder, int32_t lastJobID) {
  return WriteDurably(folder, kLastJobIDFile, std::to_string(lastJobID) + "\n");
}

void SetDataDir(const std::string& dataDir) {
  std::lock_guard lock(DataDirMutex());
  // An empty data folder must stay empty here, because an empty result is what tells callers to
  // keep nothing.
  DataDirFolder() = dataDir.empty() ? std::string() : dataDir + "/waiting-jobs";
}

std::string KeptJobsFolder() {
  std::lock_guard lock(DataDirMutex());
  return DataDirFolder();
}

std::shared_ptr<ipp::JobEndJournal> ProcessEndJournal() {
  // Initialised once, even with concurrent first callers; a later SetDataDir no longer moves the
  // journal.
  static const std::shared_ptr<ipp::JobEndJournal> journal = [] {
    ipp::JobEndOptions o;
    if (std::string folder = KeptJobsFolder(); !folder.empty())
      o.path = (std::filesystem::path(folder).parent_path() / "delivered-jobs").string();
    auto opened = ipp::JobEndJournal::Open(o);
    if (!opened.err) return opened.value;
    kit::log::WithError(opened.err).Error("Cannot read how the jobs of earlier runs ended");
    // Without a path the journal lives in memory, so ends are still remembered within this run.
    return ipp::JobEndJournal::Open({}).value;
  }();
  return journal;
}

}  // namespace client::printsubmit
