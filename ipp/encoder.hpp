// The response encoder: a Response to the binary IPP message, built whole in memory.
#pragma once

#include <string>

#include "ipp/model.hpp"
#include "kit/base/error.hpp"

namespace ipp {

// Appends one encoded response to its buffer.
class responseWriter {
 public:
  explicit responseWriter(std::string& out) : out_(out) {}
  // On an error the buffer holds a partial message, which the caller discards.
  kit::Error Write(const Response& r);

 private:
  std::string& out_;
};

// Encodes r into out through a new responseWriter.
kit::Error WriteResponse(std::string& out, const Response& r);

}  // namespace ipp
