/*
 * Builds the stock answers on top of any ResponseWriter. Each one sets its header fields first,
 * then the status, then the body, because fields changed after WriteHeader are not sent.
 */
#include "kit/httpserver/response.hpp"

#include <string>

#include "kit/httpserver/request.hpp"
#include "kit/httpserver/status.hpp"

namespace kit::httpserver {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  // One pass over the input means the '&' of a reference just written is not escaped again: "<&"
  // gives "&lt;&amp;".
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void ReplyError(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Headers();
  // A length set earlier by the handler would describe some other body, not this text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, const Request&) { ReplyError(w, "404 page not found", StatusNotFound); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  auto& h = w.Headers();
  h.Set("Location", url);
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  // HEAD gets the same Content-Type as GET, though only GET gets the body below.
  if (getOrHead && !h.Has("Content-Type")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (r.method == "GET") {
    w.Write("<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

}  // namespace kit::httpserver
