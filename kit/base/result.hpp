// Result<T>: a value and an error, in that order.
#pragma once

#include <utility>

#include "kit/base/error.hpp"

namespace kit {

template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool Ok() const { return !err; }
};

}  // namespace kit
