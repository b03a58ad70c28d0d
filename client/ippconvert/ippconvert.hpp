// The conversion of an IPP job into the print server's job parameters.
#pragma once

#include <string>

#include "client/api/nimbra/jobparams.hpp"
#include "ipp/job.hpp"

namespace client::ippconvert {

// "color" is "STANDARD_COLOR", "monochrome" "STANDARD_MONOCHROME", anything else empty.
api::capabilities::ColorType PrintSysColor(const ipp::ColorType& mode);
// "one-sided" is "NO_DUPLEX", "two-sided-long-edge" "LONG_EDGE", "two-sided-short-edge"
// "SHORT_EDGE", anything else empty. The conversion does not apply it: a job's
// sides are not sent to the server.
api::capabilities::DuplexType PrintSysDuplex(const ipp::SidesType& sides);

// ID, printer address, document name, colour and copies of the job; every other field empty.
api::nimbra::JobParams JobParams(const std::string& printerURL, const ipp::Job& job);

}  // namespace client::ippconvert
