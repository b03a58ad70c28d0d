// Jobs kept across a restart: the records of waiting jobs in the data folder, and the last IPP job id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/api/nimbra/jobparams.hpp"
#include "ipp/endjournal.hpp"
#include "kit/base/error.hpp"
#include "kit/base/result.hpp"

namespace client::printsubmit {

// One waiting job as a later run needs it. Never holds a password or token.
struct KeptJob {
  std::string jobID;
  std::string printerName;  // the IPP printer name
  bool printLocally = false;
  api::nimbra::JobParams params;
  std::string authUsername;
  std::string spoolFile;  // its path
  int64_t contentLength = 0;
  std::map<std::string, std::string> labels;
  // Where the job stands: KeptWaiting, or a later stage that is never sent again.
  std::string stage;
  std::string digest;  // SHA-256 of the document, hex; empty when unknown
};

// A job waiting for sign-in (also a record of an earlier release, without a stage).
inline constexpr const char* KeptWaiting = "waiting";
// Its send after sign-in has started: a later run never sends it again.
inline constexpr const char* KeptSending = "sending";
// Ended while the print system still holds its own copy and may send it again:
// the record (without a document) lets a later run recognise that copy.
inline constexpr const char* KeptDelivered = "delivered";
inline constexpr const char* KeptCanceled = "canceled";
inline constexpr const char* KeptFailed = "failed";

// A record found in the folder: the job, or why it cannot be had (then the
// job ID when the record still names one).
struct LoadedJob {
  KeptJob job;
  kit::Error err;
  std::string recordPath;
};

// Writes the job's record into folder so that a reader sees the old record or
// the new one, never a part. Secrets of the parameters are left out.
kit::Error SaveKeptJob(const std::string& folder, const KeptJob& job);
// Removes the job's record; a missing one is no error.
kit::Error RemoveKeptJob(const std::string& folder, const std::string& jobID);
// Every record of folder, in no defined order.
std::vector<LoadedJob> LoadKeptJobs(const std::string& folder);

// The last IPP job id that a run of the client service handed out; 0 when none was kept.
int32_t LoadLastJobID(const std::string& folder);
kit::Error SaveLastJobID(const std::string& folder, int32_t lastJobID);

// The process's folder for kept jobs: "waiting-jobs" in the data folder; empty
// (nothing is kept) until SetDataDir.
void SetDataDir(const std::string& dataDir);
std::string KeptJobsFolder();
// The process's journal of job ends, "delivered-jobs" in the data folder,
// opened on the first call; kept in memory when there is no data folder or
// the file cannot be read.
std::shared_ptr<ipp::JobEndJournal> ProcessEndJournal();

}  // namespace client::printsubmit
