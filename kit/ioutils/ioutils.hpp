// Stream helpers: closing without caring, and spooling a stream to a temporary file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kit/base/io.hpp"
#include "kit/base/result.hpp"

namespace kit::ioutils {

// Closes c and ignores the result; null is allowed.
void CloseQuietly(Closer* c);
inline void CloseQuietly(Closer& c) { CloseQuietly(&c); }
template <class T>
void CloseQuietly(const std::unique_ptr<T>& c) {
  CloseQuietly(static_cast<Closer*>(c.get()));
}
template <class T>
void CloseQuietly(const std::shared_ptr<T>& c) {
  CloseQuietly(static_cast<Closer*>(c.get()));
}

// Copies src into a new file (mode 0600) in folder (the system's temporary
// folder when empty), named by pattern with its last "*" replaced by a random
// text (appended when there is no "*"), and returns it open for reading and
// writing at its start. The caller closes and removes it. On a failure the
// partly written file is closed and removed, and only the error is returned.
Result<std::unique_ptr<File>> CopyToTempFile(Reader& src, const std::string& folder, const std::string& pattern);

// The system's temporary folder: $TMPDIR, else /tmp.
std::string TempDir();

struct ReplaceOptions {
  // The temporary file; empty: a name of its own beside the file. Whatever a
  // crash left at a fixed name is removed first.
  std::string tmpPath;
  // Runs on the temporary file before data goes in (its group, say).
  std::function<Error(int fd, const std::string& tmp)> prepare;
  // A folder that cannot be flushed after the rename fails the call.
  bool folderFlushFails = false;
};

// Replaces the file at path with data, crash-safe: a temporary file beside it,
// given mode, flushed, renamed into place, and the folder flushed, so that a
// power cut leaves the old content or the new, never a part. A link at either
// name is replaced, never followed.
Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode, const ReplaceOptions& opts = {});

}  // namespace kit::ioutils
