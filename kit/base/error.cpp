/*
 * Error is a handle on an immutable, shared chain of nodes: New starts a chain, Wrap puts a node
 * in front of one, and the readers follow the cause links.
 */
#include "kit/base/error.hpp"

namespace kit {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), nullptr}));
}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), cause.impl_}));
}

const std::string& Error::Text() const {
  static const std::string empty;
  return impl_ ? impl_->text : empty;
}

Error Error::Unwrap() const { return impl_ ? Error(impl_->cause) : Error(); }

Error Error::Innermost() const {
  if (!impl_) return {};
  auto p = impl_;
  while (p->cause) p = p->cause;
  return Error(p);
}

bool Error::Is(const Error& target) const {
  // An empty target matches an empty error and nothing else.
  if (!target.impl_) return !impl_;
  for (auto p = impl_; p; p = p->cause) {
    if (p == target.impl_) return true;
  }
  return false;
}

}  // namespace kit
