// The moment a document is handed over whole: a reader that says so before its last bytes go out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "kit/base/io.hpp"

namespace client::printsubmit {

// Reads through to document and runs beforeLastBytes once, before it gives
// the bytes that complete the document (length bytes, or the end of the
// stream when length is unknown), so that what the caller records then is
// written before the receiver can hold the whole document. Seeks pass
// through, and a seek back lets it run again for the bytes read anew.
std::shared_ptr<kit::Reader> NoteHandOver(std::shared_ptr<kit::Reader> document, int64_t length,
                                          std::function<void()> beforeLastBytes);

}  // namespace client::printsubmit
