// Owning wrappers of Windows handles, access tokens and environment blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "kit/base/error.hpp"

namespace kit::osutils::win {

// A raw Windows handle value.
using RawHandle = std::uintptr_t;
// The invalid handle value (all bits set); a released handle holds it.
inline constexpr RawHandle InvalidHandleValue = ~RawHandle{0};

namespace detail {

// A raw value with the operation that releases it. Release runs the operation
// at most once: only while the value differs from Released and an operation
// is present; afterwards the value is Released. Move-only, so two records
// never own the same value; dropping an owner releases it (result ignored).
template <class Raw, auto Released>
class Owned {
 public:
  using ReleaseFunc = std::function<Error(Raw)>;

  Owned() = default;
  Owned(Raw raw, ReleaseFunc release) : raw_(raw), release_(std::move(release)) {}
  Owned(Owned&& other) noexcept : raw_(std::exchange(other.raw_, Released)), release_(std::move(other.release_)) {
    other.release_ = nullptr;
  }
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      (void)Release();
      raw_ = std::exchange(other.raw_, Released);
      release_ = std::move(other.release_);
      other.release_ = nullptr;
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { (void)Release(); }

 protected:
  Raw raw() const { return raw_; }
  Error Release() {
    if (raw_ == Raw(Released) || !release_) return {};
    Error err = release_(raw_);
    raw_ = Raw(Released);
    return err;
  }

 private:
  Raw raw_{};
  ReleaseFunc release_;
};

}  // namespace detail

// A Windows handle and the operation that closes it. A zero record (raw 0,
// no operation) closes nothing; the local server's handle is such a record.
class Handle : public detail::Owned<RawHandle, InvalidHandleValue> {
 public:
  using Owned::Owned;
  RawHandle Raw() const { return raw(); }
  bool Valid() const { return raw() != InvalidHandleValue; }
  // Closes once; later calls and zero records report no error.
  Error Close() { return Release(); }
};

// An access token and the operation that closes it.
class Token : public detail::Owned<RawHandle, InvalidHandleValue> {
 public:
  using Owned::Owned;
  // An invalid token, as failed look-ups return.
  static Token Invalid() { return Token(InvalidHandleValue, nullptr); }
  RawHandle Handle() const { return raw(); }
  bool Valid() const { return raw() != InvalidHandleValue; }
  Error Close() { return Release(); }
};

// A user environment block and the operation that destroys it.
class EnvironmentBlock : public detail::Owned<void*, nullptr> {
 public:
  using Owned::Owned;
  void* Pointer() const { return raw(); }
  // Destroys once; an empty block reports no error.
  Error Destroy() { return Release(); }
};

}  // namespace kit::osutils::win
