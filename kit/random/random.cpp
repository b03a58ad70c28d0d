#include "kit/random/random.hpp"

#include <openssl/rand.h>

#include <random>

namespace kit::random {

namespace {

// Fills buf from OpenSSL; should that ever fail, from the operating system's
// source behind std::random_device, so callers always get random bytes.
void RandomBytes(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) == 1) return;
  std::random_device dev;
  for (size_t i = 0; i < n; i++) buf[i] = static_cast<unsigned char>(dev());
}

}  // namespace

std::string StringFromSet(size_t n, std::string_view set) {
  std::string out;
  if (set.empty() || set.size() > 256) return out;
  out.reserve(n);
  // A byte is taken only below the largest multiple of the set's size, so
  // every index is equally likely (no remainder bias).
  const unsigned limit = 256 - 256 % static_cast<unsigned>(set.size());
  unsigned char buf[128];
  while (out.size() < n) {
    size_t want = std::min(sizeof buf, n - out.size() + 8);
    RandomBytes(buf, want);
    for (size_t i = 0; i < want && out.size() < n; i++) {
      if (buf[i] < limit) out.push_back(set[buf[i] % set.size()]);
    }
  }
  return out;
}

}  // namespace kit::random
