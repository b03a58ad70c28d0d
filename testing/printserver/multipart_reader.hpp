// A streaming reader of multipart/form-data bodies, for test servers: text
// parts are kept, file parts are hashed as they pass and never held whole.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/base/io.hpp"
#include "kit/base/result.hpp"

namespace testing_printserver {

struct ReceivedPart {
  std::string name;                                          // the name parameter of Content-Disposition
  std::string fileName;                                      // the filename parameter, unescaped; empty for a text part
  bool isFile = false;                                       // a filename parameter was present
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string value;                                         // the content of a text part
  int64_t size = 0;                                          // content bytes
  std::string sha256;                                        // lower-case hex digest of the content (file parts)
  std::string savedAs;  // where the server kept the content of a file part; empty when it kept none
};

struct ReceivedForm {
  std::vector<ReceivedPart> parts;
  const ReceivedPart* Find(std::string_view name) const;
  // The part names in order.
  std::vector<std::string> Names() const;
};

// The boundary parameter of a multipart Content-Type, or empty.
std::string BoundaryOf(std::string_view contentType);

// Sees the content of file parts as it passes: the part's index in the form,
// its headers read so far, and the next piece of content.
using FileSink = std::function<void(size_t index, const ReceivedPart& part, std::string_view chunk)>;

// Reads the whole body; fails on any framing fault (missing delimiters, header
// block without its empty line, body ending before the closing delimiter).
kit::Result<ReceivedForm> ReadMultipart(kit::Reader& body, std::string_view boundary, const FileSink& sink = {});

// A running SHA-256; Hex ends it.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view d);
  // Lower-case hex digest of everything given so far; call once.
  std::string Hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Lower-case hex SHA-256 of a text.
std::string Sha256Hex(std::string_view data);

}  // namespace testing_printserver
