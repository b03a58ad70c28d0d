// The built sign-in page as the program carries it: one record per file and folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace client::server::frontend {

// One file or folder of the page. A file's content is gzip data in Base64
// (standard alphabet, padded, broken into lines), split into pieces short
// enough for every compiler's string literals.
struct EmbeddedEntry {
  const char* path;   // "/static/js/main.js", relative to the page's root
  const char* local;  // the path in the build tree, "web/build/static/js/main.js"
  bool isDir;
  uint64_t size;    // decoded length in bytes; 0 for a folder
  int64_t modtime;  // Unix seconds; 0 for a folder
  const char* const* pieces;
  size_t pieceCount;
};

// Written at build time from the page's build folder.
extern const EmbeddedEntry kEmbeddedEntries[];
extern const size_t kEmbeddedEntryCount;

}  // namespace client::server::frontend
