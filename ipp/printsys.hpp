// The print back end as the IPP service sees it, and the job-state and printer records it exchanges.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipp/job.hpp"
#include "kit/base/result.hpp"

namespace ipp {

// A job's state as the back end reports it.
struct JobAttributes {
  JobState State = 0;
  int32_t ImpressionsCompleted = 0;
  // Why the job stands where it does (a failure, a cancellation); may be empty.
  std::string StateMessage;
};

// Printer states: 3 idle, 4 processing, 5 stopped.
using PrinterStateType = int32_t;
using PrinterStateReason = std::string;

struct PrinterState {
  ::ipp::PrinterStateType PrinterStateType = 3;
  std::vector<PrinterStateReason> PrinterStateReasons;
  std::string StateMessage;
  bool PrinterIsAcceptingJobs = true;
};

// A MIME media type and its version keywords (URF capabilities, PDF versions).
struct DocumentFormat {
  std::string Format;
  std::vector<std::string> Versions;
};

struct CopiesSupported {
  int32_t Default = 0;
  int32_t Max = 0;
};

// One printer's description, made afresh by the back end for each call.
struct PrinterAttributes {
  std::string PrinterName;
  std::string PrinterLocation;
  std::vector<ColorType> ColorSupported;
  // The first entry is the default.
  std::vector<SidesType> SidesSupported;
  ::ipp::CopiesSupported CopiesSupported;
  std::vector<std::shared_ptr<MediaType>> MediaSupported;
  std::shared_ptr<MediaType> MediaDefault;
  // None means idle and accepting jobs.
  std::shared_ptr<::ipp::PrinterState> PrinterState;
  // Empty means PDF and URF.
  std::vector<std::shared_ptr<DocumentFormat>> DocumentFormatSupported;
  std::vector<int32_t> FinishingsSupported;
  std::vector<int32_t> FinishingsDefault;
  // Empty means "Zentrel".
  std::string MakeAndModel;
};

// The print back end. Print runs on the request's own task and may take long
// (it receives the document as a stream); GetJobAttributes runs on the status
// poller's task and should answer at once.
class PrintSys {
 public:
  virtual ~PrintSys() = default;
  // The state of a job that Print accepted, by the id Print gave back.
  virtual kit::Result<std::shared_ptr<JobAttributes>> GetJobAttributes(const std::string& jobID) = 0;
  // The printer of that name; found false when there is none.
  struct PrinterResult {
    std::shared_ptr<PrinterAttributes> attrs;
    bool found = false;
  };
  virtual PrinterResult GetPrinterAttr(const std::string& printerName) = 0;
  // Hands a complete job over; the document is job.DocumentContentReader.
  virtual kit::Result<std::string> Print(std::shared_ptr<Job> job) = 0;
  // Cancels a job that Print accepted, by the id Print gave back. A back end
  // that cannot stop a job it holds (being sent, or already handed on) says
  // NotPossible and changes nothing.
  enum class CancelOutcome { Canceled, NotPossible };
  virtual CancelOutcome CancelJob(const std::string&) { return CancelOutcome::NotPossible; }
};

}  // namespace ipp
