// Reading the files a program keeps for itself: a regular file or refused,
// read through a cap. A FIFO, device or link in a kept file's place would
// block the reader or feed it without end.
#pragma once

#include <cstdint>
#include <string>

#include "kit/base/result.hpp"

namespace kit::ioutils {

// Opens path with flags (O_RDONLY, O_RDWR) and returns its descriptor when it
// is a regular file; a link is not followed, and opening a FIFO does not wait.
// The caller closes the descriptor.
Result<int> OpenStoredFile(const std::string& path, int flags);

// The whole content of the regular file at path; a file larger than maxBytes is refused.
Result<std::string> ReadStoredFile(const std::string& path, int64_t maxBytes);

struct StoredTail {
  std::string text;
  // The file was larger than the cap: text is its last bytes and begins
  // within a line.
  bool cut = false;
};

// The last maxBytes of the regular file at path (all of it when smaller).
Result<StoredTail> ReadStoredTail(const std::string& path, int64_t maxBytes);

// The cause of the failure to open a file that does not exist (err.Is(MissingFile())).
const Error& MissingFile();

}  // namespace kit::ioutils
