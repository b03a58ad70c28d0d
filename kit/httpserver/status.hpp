// HTTP status codes and their reason phrases.
#pragma once

#include "kit/httputils/header.hpp"

namespace kit::httpserver {

// Gives server code one namespace to take its status handling from: the numeric codes are defined
// here, while the text lookup is borrowed from kit::httputils by a using-declaration. Because the
// codes are inline constexpr ints, the header can be included in many source files without
// duplicate definitions, and the names work as case labels. The first digit gives the class, so
// 404 / 100 == 4 marks a client error.
inline constexpr int StatusContinue = 100;
inline constexpr int StatusOK = 200;
inline constexpr int StatusCreated = 201;
inline constexpr int StatusAccepted = 202;
inline constexpr int StatusNoContent = 204;
inline constexpr int StatusPartialContent = 206;
inline constexpr int StatusMovedPermanently = 301;
inline constexpr int StatusFound = 302;
inline constexpr int StatusSeeOther = 303;
inline constexpr int StatusNotModified = 304;
// Unlike 301 and 302, codes 307 and 308 oblige the client to repeat the same method and body.
inline constexpr int StatusTemporaryRedirect = 307;
inline constexpr int StatusPermanentRedirect = 308;
inline constexpr int StatusBadRequest = 400;
inline constexpr int StatusUnauthorized = 401;
inline constexpr int StatusForbidden = 403;
inline constexpr int StatusNotFound = 404;
inline constexpr int StatusMethodNotAllowed = 405;
inline constexpr int StatusConflict = 409;
inline constexpr int StatusLengthRequired = 411;
inline constexpr int StatusRequestEntityTooLarge = 413;
inline constexpr int StatusExpectationFailed = 417;
inline constexpr int StatusUnprocessableEntity = 422;
inline constexpr int StatusFailedDependency = 424;
inline constexpr int StatusTooManyRequests = 429;
inline constexpr int StatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int StatusInternalServerError = 500;
inline constexpr int StatusNotImplemented = 501;
inline constexpr int StatusBadGateway = 502;
inline constexpr int StatusServiceUnavailable = 503;
inline constexpr int StatusGatewayTimeout = 504;

// The reason phrase of a status ("Not Found"), or "" for an unknown code.
using kit::httputils::StatusText;

}  // namespace kit::httpserver
