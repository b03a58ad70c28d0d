/*
 * Wraps a document reader so that a callback runs before the completing read returns. Read counts
 * the bytes and Seek sets the count anew, both under one mutex. The callback runs with that mutex
 * held, so it must not use the reader again.
 */
#include "client/printsubmit/handover.hpp"

#include <mutex>

namespace client::printsubmit {

namespace {

class handOverReader final : public kit::ReadSeeker {
 public:
  handOverReader(std::shared_ptr<kit::Reader> document, int64_t length, std::function<void()> note)
      : document_(std::move(document)), seeker_(dynamic_cast<kit::Seeker*>(document_.get())), length_(length),
        note_(std::move(note)) {
    if (seeker_) {
      // Seeks are counted from here: if the document stood at 100, a seek to 100 sets read_ to 0.
      auto at = seeker_->Seek(0, kit::Whence::Current);
      if (at.Ok()) start_ = at.value;
    }
  }

  kit::IoResult Read(std::span<char> buf) override {
    std::lock_guard lock(mu_);
    kit::IoResult r = document_->Read(buf);
    read_ += static_cast<int64_t>(r.n);
    // With length 10 and reads of 6 and 4 bytes, the second brings read_ to 10.
    bool last = r.err.Is(kit::ErrEOF) || (length_ > 0 && read_ >= length_);
    if (last && !noted_) {
      noted_ = true;
      note_();
    }
    return r;
  }

  kit::Result<int64_t> Seek(int64_t offset, kit::Whence whence) override {
    std::lock_guard lock(mu_);
    if (!seeker_) return kit::Error::New("the document cannot seek");
    auto at = seeker_->Seek(offset, whence);
    // Asking for the position through Current must not make the callback run again.
    if (at.Ok() && whence != kit::Whence::Current) {
      read_ = at.value - start_;
      noted_ = false;
    }
    return at;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<kit::Reader> document_;
  kit::Seeker* seeker_;
  const int64_t length_;
  std::function<void()> note_;
  int64_t start_ = 0;
  int64_t read_ = 0;
  bool noted_ = false;
};

}  // namespace

std::shared_ptr<kit::Reader> NoteHandOver(std::shared_ptr<kit::Reader> document, int64_t length,
                                          std::function<void()> beforeLastBytes) {
  return std::make_shared<handOverReader>(std::move(document), length, std::move(beforeLastBytes));
}

}  // namespace client::printsubmit
