// The job record that the operations build from requests, with its log fields and text form.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipp/body_reader.hpp"
#include "ipp/model.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace ipp {

// Job states: 3 pending, 4 pending-held, 5 processing, 6 processing-stopped,
// 7 canceled, 8 aborted, 9 completed.
using JobState = int32_t;

// Colour modes and sides are plain texts, so that they encode as keywords.
using ColorType = std::string;
using SidesType = std::string;

struct MediaType {
  std::string Name;
  std::string Description;
  // Hundredths of a millimetre.
  int32_t Width = 0;
  int32_t Height = 0;
};

// The job's first page range.
struct PageRange {
  int64_t Upper = 0;
  int64_t Lower = 0;
};

// One IPP job, passed and stored by value; the referenced parts are shared.
struct Job {
  std::string PrinterName;
  int32_t Copies = 0;
  ColorType ColorMode;
  SidesType Sides;
  std::shared_ptr<MediaType> Media = std::make_shared<MediaType>();
  std::string DocumentFormat;
  std::string JobName;
  std::string RequestingUserName;
  ::ipp::PageRange PageRange;
  std::chrono::system_clock::time_point DateAndTimeAtCreation{};
  JobState State = 0;
  // Why the job stands where it does, as the back end or the operations say; may be empty.
  std::string StateMessage;
  int32_t ImpressionsCompleted = 0;
  int32_t IPPId = 0;
  std::shared_ptr<BodyReader> DocumentContentReader;
  std::vector<std::shared_ptr<const Request>> IPPRequests;

  // "IPP Job(id=..., ...)".
  std::string String() const;
  // The first request's log fields with requestingUserName and this job's jobID;
  // empty when the job holds no request.
  kit::ztlog::Fields logFields() const;
};

}  // namespace ipp
