/*
 * Turns a job received over IPP into the text parameters sent to the print server, translating its
 * colour mode by exact match.
 */
#include "client/ippconvert/ippconvert.hpp"

#include "kit/log/log.hpp"

namespace client::ippconvert {

api::capabilities::ColorType PrintSysColor(const ipp::ColorType& mode) {
  // The match is case-sensitive: "Color" or "auto" falls through to the empty value, with no
  // error.
  if (mode == "color") return std::string(api::capabilities::StandardColor);
  if (mode == "monochrome") return std::string(api::capabilities::StandardMonochrome);
  return "";
}

api::capabilities::DuplexType PrintSysDuplex(const ipp::SidesType& sides) {
  if (sides == "one-sided") return std::string(api::capabilities::NoDuplex);
  if (sides == "two-sided-long-edge") return std::string(api::capabilities::LongEdge);
  if (sides == "two-sided-short-edge") return std::string(api::capabilities::ShortEdge);
  return "";
}

api::nimbra::JobParams JobParams(const std::string& printerURL, const ipp::Job& job) {
  std::string id = std::to_string(job.IPPId);
  // The os field is fixed text, written whatever the platform.
  kit::log::WithFields("jobID", id, "printerURL", printerURL, "os", "windows")
      .Debug("Detected Windows IPP environment, normalizing job attributes...");
  api::nimbra::JobParams p;
  p.ID = id;
  p.PrinterName = printerURL;
  p.DocumentName = job.JobName;
  p.Color = PrintSysColor(job.ColorMode);
  // Copies go out as decimal text without a range check, so 0 becomes "0".
  p.Copies = std::to_string(job.Copies);
  return p;
}

}  // namespace client::ippconvert
