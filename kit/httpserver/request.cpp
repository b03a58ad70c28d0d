/*
 * Keeps a request's body readable at all times and holds the path variables stored for the
 * handler. A body counts bytes as they pass from the wrapped reader, and closing it only sets a
 * flag that later reads check.
 */
#include "kit/httpserver/request.hpp"

namespace kit::httpserver {

std::shared_ptr<CountingBody> CountingBody::FromString(std::string data) {
  return std::make_shared<CountingBody>(std::make_unique<StringReader>(std::move(data)));
}

IoResult CountingBody::Read(std::span<char> buf) {
  if (closed_) return {0, ErrBodyReadAfterClose};
  auto r = src_->Read(buf);
  read_ += static_cast<int64_t>(r.n);
  return r;
}

Error CountingBody::Close() {
  closed_ = true;
  return {};
}

Request::Request() : body_(CountingBody::FromString("")) {}

void Request::SetBody(std::shared_ptr<BodyReader> body) {
  // A null body is replaced by an empty one, so Body() can dereference without a check.
  body_ = body ? std::move(body) : CountingBody::FromString("");
}

std::string Request::PathValue(std::string_view name) const {
  auto it = pathValues_.find(name);
  return it == pathValues_.end() ? "" : it->second;
}

void Request::SetPathValue(std::string_view name, std::string value) {
  pathValues_.insert_or_assign(std::string(name), std::move(value));
}

Values Request::Query() const { return ParseQuery(rawQuery).value; }

}  // namespace kit::httpserver
