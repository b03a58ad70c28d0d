// The HTTP face of the IPP service: decode, request checks and dispatch, encode and answer.
#pragma once

#include <functional>
#include <memory>

#include "ipp/model.hpp"
#include "ipp/operations.hpp"
#include "kit/httpserver/handler.hpp"

namespace ipp {

// Fills the response for a decoded request. Request handlers wrap one another;
// a step before the operations may replace parts of the request (its
// HTTPRequest, its ClientType), nothing after them does.
using RequestHandler = std::function<void(const std::shared_ptr<Request>& r, Response& resp)>;

// Copies version and request id, sets the two operation attributes every
// answer carries, checks the request and dispatches by operation id.
RequestHandler DefaultRequestHandler(std::shared_ptr<OperationHandler> operations);

// Serves IPP over HTTP with one request handler.
class httpHandler {
 public:
  explicit httpHandler(RequestHandler requestHandler) : requestHandler(std::move(requestHandler)) {}
  // Accepts any method and path. The request's body is closed when it
  // returns, and every stream handed out over it fails from then on.
  void ServeHTTP(kit::httpserver::ResponseWriter& w, kit::httpserver::Request& r) const;

 private:
  RequestHandler requestHandler;
};

// The HTTP handler around a request handler; copies share one httpHandler.
kit::httpserver::Handler HandlerWrapper(RequestHandler requestHandler);

}  // namespace ipp
