// chunkedTransfer: a document streamed as binary blocks of one reused buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "kit/base/context.hpp"
#include "kit/base/error.hpp"
#include "kit/base/format.hpp"
#include "kit/base/io.hpp"

namespace cloud::nimbracloudprint {

struct chunkedTransfer {
  std::shared_ptr<kit::Reader> reader;
  int64_t size = 0;  // the declared size in bytes
  int blockSize = 65535;
  std::function<kit::Error(std::string_view block)> send;
  // Taken before the first block, before each block whose index is a multiple
  // of a tenth of the block count, and before a short last block.
  kit::Duration pause = std::chrono::milliseconds(100);

  // The declared size divided by the block size, at least 1.
  int64_t totalChunks() const;
  // Reads and sends block after block until the document ends. A document
  // that ends before totalChunks blocks were read fails with kit::ErrEOF; a
  // longer one is sent in full. ctx gives only log fields.
  kit::Error execute(const kit::Context& ctx) const;
};

}  // namespace cloud::nimbracloudprint
