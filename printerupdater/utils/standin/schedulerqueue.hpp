// What the CUPS scheduler holds of a queue, and the PPDs it gives queues:
// the stand-in launcher's reads of the scheduler.
#pragma once

#include <optional>
#include <string>

#include "kit/base/result.hpp"

namespace printerupdater::utils::standin {

// What the scheduler holds of a queue that an in-place change compares with.
struct QueueNow {
  std::string deviceURI, errorPolicy, port, driver;
  std::optional<std::string> ppd;  // none for a queue without one
};

kit::Result<QueueNow> QueryQueue(const std::string& queue);

// A PPD file's content; a compressed one as CUPS serves it, unpacked.
kit::Result<std::string> ReadPPD(const std::string& path);

// The PPD that CUPS's "everywhere" model gives the IPP printer at uri, made
// here from the printer's attributes as the scheduler makes it, into a
// temporary file; its path.
kit::Result<std::string> MakeEverywherePPD(const std::string& uri, int timeoutMs);

// A file removed when it goes out of scope; none while the path is empty.
struct TempFile {
  std::string path;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
};

}  // namespace printerupdater::utils::standin
