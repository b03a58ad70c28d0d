/*
 * Turns the path of an HTTP request into a file, an index page, a directory listing, a redirect or
 * an error reply. FileServer cleans the path and hands it to ServeFile, which opens and stats the
 * file, redirects if the slash form is wrong, and then goes on to DirList or ServeContent.
 * ServeContent runs the preconditions, settles type and range, and writes the status only once its
 * headers are final. Two pieces of state run through all of this: the response headers, where an
 * Etag, Content-Type or Content-Encoding set beforehand steers the outcome, and the read position
 * of the open File.
 */
#include "client/util/webutil/fileserver.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "kit/base/format.hpp"
#include "kit/httpserver/request.hpp"
#include "kit/httpserver/response.hpp"
#include "kit/httpserver/status.hpp"
#include "kit/httpserver/url.hpp"
#include "kit/random/random.hpp"

namespace client::util::webutil {

namespace hs = kit::httpserver;
using SysClock = std::chrono::system_clock;

namespace {

constexpr std::string_view kIndexPage = "/index.html";
constexpr size_t kSniffLen = 512;
constexpr int kStatusPreconditionFailed = 412;
constexpr int kStatusRangeNotSatisfiable = 416;

std::string_view Trim(std::string_view s) { return kit::httputils::TrimSpace(s); }

// The epoch value stands for "no modification time": such files get no Last-Modified header and
// skip the date checks.
bool IsZeroTime(SysClock::time_point t) { return t == SysClock::time_point{}; }

// HTTP dates carry whole seconds. Without this, a file changed at 10:00:00.7 would count as newer
// than the 10:00:00 this server sent for it, and would never give a 304 on its date.
SysClock::time_point TruncateToSeconds(SysClock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::seconds>(t);
}

// path.Clean: no trailing slash except for the root.
std::string CleanName(std::string_view p) {
  std::string c = hs::CleanPath(p);
  if (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

// "/a/docs/" gives "docs", "/" and "///" give "/", and an empty path gives ".". The loop stops at
// one character so that the root keeps its slash.
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool IsGetOrHead(const hs::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// None means the header is absent or does not apply, which callers must keep apart from True: it
// decides whether the date check that stands in for the tag check is consulted.
enum class Cond { None, True, False };

// The comma-separated entity tags of a header, trimmed.
std::vector<std::string_view> EtagList(std::string_view v) {
  std::vector<std::string_view> out;
  while (!v.empty()) {
    auto comma = v.find(',');
    std::string_view tok = Trim(v.substr(0, comma));
    if (!tok.empty()) out.push_back(tok);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

bool IsWeak(std::string_view tag) { return tag.starts_with("W/"); }
std::string_view Opaque(std::string_view tag) { return IsWeak(tag) ? tag.substr(2) : tag; }
// Equal tags where one is strong are both strong, so testing a alone is enough. W/"x" against "x"
// fails here but passes WeakMatch, which compares only what follows the W/ prefix.
bool StrongMatch(std::string_view a, std::string_view b) { return !a.empty() && a == b && !IsWeak(a); }
bool WeakMatch(std::string_view a, std::string_view b) { return !a.empty() && Opaque(a) == Opaque(b); }

// Uses strong comparison. "*" matches even when no Etag has been set, while a list of tags then
// gives False, since StrongMatch never equates a non-empty tag with an empty one.
Cond CheckIfMatch(hs::ResponseWriter& w, const hs::Request& r) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::None;
  std::string etag = w.Headers().Get("Etag");
  for (auto tok : EtagList(im)) {
    if (tok == "*" || StrongMatch(tok, etag)) return Cond::True;
  }
  return Cond::False;
}

Cond CheckIfUnmodifiedSince(const hs::Request& r, SysClock::time_point modtime) {
  std::string ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) return Cond::None;
  auto t = ParseHTTPDate(ius);
  // A date that does not parse counts as no header at all, rather than as a failed condition.
  if (t.err) return Cond::None;
  return TruncateToSeconds(modtime) <= t.value ? Cond::True : Cond::False;
}

// The sense is inverted from If-Match: False means a tag matched, so the client already holds this
// content. Weak comparison is enough here.
Cond CheckIfNoneMatch(hs::ResponseWriter& w, const hs::Request& r) {
  std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  std::string etag = w.Headers().Get("Etag");
  for (auto tok : EtagList(inm)) {
    if (tok == "*" || WeakMatch(tok, etag)) return Cond::False;
  }
  return Cond::True;
}

Cond CheckIfModifiedSince(const hs::Request& r, SysClock::time_point modtime) {
  if (!IsGetOrHead(r)) return Cond::None;
  std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) return Cond::None;
  auto t = ParseHTTPDate(ims);
  if (t.err) return Cond::None;
  return TruncateToSeconds(modtime) <= t.value ? Cond::False : Cond::True;
}

// Decides whether a Range may still be used: the client's partial copy must be of exactly this
// content. Hence the strong tag match, and below an equal date rather than "not later than".
// Anything that cannot be confirmed gives False, which leads to the whole file instead of an
// error.
Cond CheckIfRange(hs::ResponseWriter& w, const hs::Request& r, SysClock::time_point modtime) {
  if (!IsGetOrHead(r)) return Cond::None;
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::None;
  // A leading quote or W/ marks an entity tag; any other value is read as a date.
  if (ir.front() == '"' || IsWeak(ir)) return StrongMatch(ir, w.Headers().Get("Etag")) ? Cond::True : Cond::False;
  if (IsZeroTime(modtime)) return Cond::False;
  auto t = ParseHTTPDate(ir);
  if (t.err) return Cond::False;
  return TruncateToSeconds(modtime) == t.value ? Cond::True : Cond::False;
}

void WriteNotModified(hs::ResponseWriter& w) {
  auto& h = w.Headers();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // With an Etag present the client has its validator already, so the date is left out of the 304.
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(hs::StatusNotModified);
}

void SetLastModified(hs::ResponseWriter& w, SysClock::time_point modtime) {
  if (!IsZeroTime(modtime)) w.Headers().Set("Last-Modified", FormatHTTPDate(modtime));
}

// True when the request was answered here; range is the Range header still in force.
bool CheckPreconditions(hs::ResponseWriter& w, const hs::Request& r, SysClock::time_point modtime, std::string& range) {
  Cond ch = CheckIfMatch(w, r);
  if (ch == Cond::None) ch = CheckIfUnmodifiedSince(r, modtime);
  if (ch == Cond::False) {
    w.WriteHeader(kStatusPreconditionFailed);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::False:
      if (IsGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        // For methods other than GET and HEAD a matching tag is a failed condition, not a cache
        // hit.
        w.WriteHeader(kStatusPreconditionFailed);
      }
      return true;
    case Cond::None:
      if (CheckIfModifiedSince(r, modtime) == Cond::False) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  range = r.header.Get("Range");
  // Clearing the range makes ParseRange return an empty list, so the full file goes out with 200.
  if (!range.empty() && CheckIfRange(w, r, modtime) == Cond::False) range.clear();
  return false;
}

// A relative reference to name as a URL path.
std::string HrefFor(std::string_view name) {
  // The slash is kept so that a directory's trailing "/" survives. "?", "#" and "%" are not in the
  // set: left raw, they would end the path or start an escape.
  static constexpr std::string_view kKeep = "-_.~$&+,/:;=@!*'()";
  std::string out;
  // The unsigned type matters for bytes from 0x80 up: a negative value is not valid for isalnum
  // and would print as more than two hex digits. "a b" becomes "a%20b".
  for (unsigned char c : name) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += kit::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  // "a:b" would read as a scheme.
  auto colon = out.find(':');
  // When there is no slash, find gives npos, which is greater than any colon position, so "a:b"
  // and "a:b/" both get the prefix while "x/a:b" does not.
  if (colon != std::string::npos && out.find('/') > colon) out = "./" + out;
  return out;
}

// The query is carried over, so "/a/docs?x=1" is sent to "docs/?x=1". Callers pass a relative
// target, which the client resolves against the URL it asked for.
void LocalRedirect(hs::ResponseWriter& w, const hs::Request& r, std::string target) {
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.Headers().Set("Location", target);
  w.WriteHeader(hs::StatusMovedPermanently);
}

void ReplyOpenError(hs::ResponseWriter& w, const kit::Error& err) {
  if (err.Is(ErrNotExist)) return hs::ReplyError(w, "404 page not found", hs::StatusNotFound);
  if (err.Is(ErrPermission)) return hs::ReplyError(w, "403 Forbidden", hs::StatusForbidden);
  hs::ReplyError(w, "500 Internal Server Error", hs::StatusInternalServerError);
}

void DirList(hs::ResponseWriter& w, File& dir) {
  auto entries = dir.Readdir(-1);
  if (entries.err) return hs::ReplyError(w, "Error reading directory", hs::StatusInternalServerError);
  std::sort(entries.value.begin(), entries.value.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : entries.value) {
    std::string name = e.isDir ? e.name + "/" : e.name;
    // HrefFor makes the name fit for a URL but keeps "&" and the single quote, so the result still
    // needs HTML escaping for the attribute.
    body += "<a href=\"" + hs::HtmlEscape(HrefFor(name)) + "\">" + hs::HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  (void)w.Write(body);
}

// Copies n bytes of src to w.
void CopyN(hs::ResponseWriter& w, kit::Reader& src, int64_t n) {
  std::string buf(32 * 1024, '\0');
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    auto rd = src.Read(std::span<char>(buf.data(), want));
    // Bytes that arrive together with an error are written before the error ends the copy.
    if (rd.n > 0) {
      if (w.Write(std::string_view(buf.data(), rd.n)).err) return;
      n -= static_cast<int64_t>(rd.n);
    }
    if (rd.err) return;
  }
}

// Moves the file position and holds the whole range in memory. A range that cannot be read in full
// is an error, never a shorter string.
kit::Result<std::string> ReadRange(File& f, const ByteRange& r) {
  if (auto s = f.Seek(r.start, kit::Whence::Start); s.err) return s.err;
  std::string data(static_cast<size_t>(r.length), '\0');
  if (kit::Error err = kit::ReadFull(f, std::span<char>(data.data(), data.size()))) return err;
  return data;
}

std::string ContentRange(const ByteRange& r, int64_t size) {
  // The last position is inclusive: start 500 and length 500 in a file of 1000 bytes give "bytes
  // 500-999/1000".
  return kit::Sprintf("bytes %d-%d/%d", r.start, r.start + r.length - 1, size);
}

void ServeContent(hs::ResponseWriter& w, hs::Request& r, const std::string& name, SysClock::time_point modtime,
                  int64_t size, File& content) {
  // Has to come before the preconditions, since they may finish the response with a 304 that
  // carries this header.
  SetLastModified(w, modtime);
  std::string range;
  if (CheckPreconditions(w, r, modtime, range)) return;

  int code = hs::StatusOK;
  std::string ctype;
  if (!w.Headers().Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) {
      std::string head(kSniffLen, '\0');
      size_t got = 0;
      // A read may return fewer bytes than asked for, so this goes on until the sniff buffer is
      // full or the file ends.
      while (got < head.size()) {
        auto rd = content.Read(std::span<char>(head.data() + got, head.size() - got));
        got += rd.n;
        if (rd.err || rd.n == 0) break;
      }
      head.resize(got);
      ctype = DetectContentType(head);
      // Sniffing moved the read position. Without the rewind, a full response would start after
      // the sniffed bytes.
      if (content.Seek(0, kit::Whence::Start).err) {
        return hs::ReplyError(w, "seeker can't seek", hs::StatusInternalServerError);
      }
    }
    w.Headers().Set("Content-Type", ctype);
  } else {
    // The type is kept in a variable because a multi-range answer replaces the header but still
    // names the file's own type in each part.
    ctype = w.Headers().Get("Content-Type");
  }

  int64_t sendSize = size;
  std::string multipart;  // the whole body of a multi-range answer
  auto ranges = ParseRange(range, size);
  if (ranges.err) {
    if (ranges.err.Is(ErrNoOverlap)) w.Headers().Set("Content-Range", kit::Sprintf("bytes */%d", size));
    return hs::ReplyError(w, ranges.err.Text(), kStatusRangeNotSatisfiable);
  }
  // Example: for 1000 bytes, "bytes=0-799,500-999" adds up to 800 + 500 = 1300, so the list is
  // cleared and the file goes out once with 200.
  int64_t total = 0;
  for (const auto& ra : ranges.value) total += ra.length;
  // Ranges that add up to more than the file are a way to make us send it
  // many times over; send it once instead.
  if (total > size) ranges.value.clear();

  if (ranges.value.size() == 1) {
    const auto& ra = ranges.value.front();
    if (content.Seek(ra.start, kit::Whence::Start).err) {
      return hs::ReplyError(w, "seeker can't seek", kStatusRangeNotSatisfiable);
    }
    sendSize = ra.length;
    code = hs::StatusPartialContent;
    w.Headers().Set("Content-Range", ContentRange(ra, size));
  } else if (ranges.value.size() > 1) {
    std::string boundary = kit::random::AlphaString(30);
    for (size_t i = 0; i < ranges.value.size(); ++i) {
      const auto& ra = ranges.value[i];
      auto part = ReadRange(content, ra);
      if (part.err) return hs::ReplyError(w, "500 Internal Server Error", hs::StatusInternalServerError);
      // The CRLF before a later delimiter ends the preceding part's data, so the first delimiter
      // goes without it.
      multipart += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      multipart += "Content-Range: " + ContentRange(ra, size) + "\r\n";
      multipart += "Content-Type: " + ctype + "\r\n\r\n";
      multipart += part.value;
    }
    multipart += "\r\n--" + boundary + "--\r\n";
    sendSize = static_cast<int64_t>(multipart.size());
    code = hs::StatusPartialContent;
    w.Headers().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  w.Headers().Set("Accept-Ranges", "bytes");
  // With a Content-Encoding set, the size of the stored file need not be the number of bytes sent,
  // so no length is claimed.
  if (!w.Headers().Has("Content-Encoding")) w.Headers().Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  // HEAD gets the same status and headers as GET, including the length, but no body.
  if (r.method == "HEAD") return;
  if (!multipart.empty()) {
    (void)w.Write(multipart);
  } else {
    CopyN(w, content, sendSize);
  }
}

// name is the cleaned path used to open files, while r.path still has its trailing slash, which
// the redirects below depend on. Once the open succeeds, each way out closes the file.
void ServeFile(hs::ResponseWriter& w, hs::Request& r, FileSystem& fs, const std::string& name) {
  const std::string& url = r.path;
  // Decided from the URL before anything is opened. The index lookup below opens its file by name
  // instead of by URL, so serving it does not trigger this redirect again.
  if (url.ends_with(kIndexPage)) return LocalRedirect(w, r, "./");

  auto opened = fs.Open(name);
  if (opened.err) return ReplyOpenError(w, opened.err);
  std::shared_ptr<File> f = opened.value;
  auto st = f->Stat();
  if (st.err) {
    (void)f->Close();
    return ReplyOpenError(w, st.err);
  }
  FileInfo d = st.value;

  // Links in a listing or index page are relative, so the directory URL needs its slash: from
  // "/a/docs" a link "x" would lead to "/a/x".
  if (d.isDir && (url.empty() || url.back() != '/')) {
    (void)f->Close();
    return LocalRedirect(w, r, BaseName(url) + "/");
  }
  if (!d.isDir && !url.empty() && url.back() == '/') {
    (void)f->Close();
    // "/a/f.txt/" is redirected to "../f.txt", which the client resolves to "/a/f.txt".
    return LocalRedirect(w, r, "../" + BaseName(url));
  }

  if (d.isDir) {
    // The root's name is "/", so its slash is cut first to avoid "//index.html".
    std::string index = (name.ends_with('/') ? name.substr(0, name.size() - 1) : name) + std::string(kIndexPage);
    if (auto ff = fs.Open(index); !ff.err) {
      if (auto dd = ff.value->Stat(); !dd.err) {
        (void)f->Close();
        // From here on the index stands in for the directory, including its name, time and size,
        // so it goes through ServeContent like any other file. If it cannot be opened or statted,
        // the directory itself is listed.
        f = ff.value;
        d = dd.value;
      } else {
        (void)ff.value->Close();
      }
    }
  }

  if (d.isDir) {
    // Of the conditional headers, a listing looks only at If-Modified-Since.
    if (CheckIfModifiedSince(r, d.modTime) == Cond::False) {
      (void)f->Close();
      return WriteNotModified(w);
    }
    SetLastModified(w, d.modTime);
    DirList(w, *f);
  } else {
    ServeContent(w, r, d.name, d.modTime, d.size, *f);
  }
  (void)f->Close();
}

// Accepts only text that is a number to its last character: "12x", "+5" and values beyond 64 bits
// fail. "-5" does parse, so callers check the sign themselves.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

kit::httpserver::Handler FileServer(std::shared_ptr<FileSystem> fs) {
  // The handler holds its own share of fs, which keeps it alive for as long as the handler exists.
  return [fs = std::move(fs)](hs::ResponseWriter& w, hs::Request& r) {
    // The path is changed in the request itself, so ServeFile sees the leading slash both in the
    // URL and in the cleaned name.
    if (r.path.empty() || r.path.front() != '/') r.path = "/" + r.path;
    ServeFile(w, r, *fs, CleanName(r.path));
  };
}

std::string TypeByExtension(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: "v1.2/readme" has no
  // extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  // The first pass compares the extension as written, the second in lower case, so ".PNG" misses
  // once and then matches ".png".
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [e, t] : kTypes) {
      if (e == ext) return std::string(t);
    }
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  return "";
}

// Signatures are tried first, then markup, and only then the split between text and binary. Empty
// data falls through to plain text.
std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  auto startsWith = [&](std::string_view sig) { return data.starts_with(sig); };
  if (startsWith("\x89PNG\r\n\x1a\n")) return "image/png";
  if (startsWith("GIF87a") || startsWith("GIF89a")) return "image/gif";
  if (startsWith("\xff\xd8\xff")) return "image/jpeg";
  if (startsWith("%PDF-")) return "application/pdf";
  if (startsWith("wOFF")) return "font/woff";
  if (startsWith("wOF2")) return "font/woff2";
  // The explicit length is needed because these signatures contain zero bytes; a plain literal
  // would be cut at the first one, leaving an empty prefix that matches everything.
  if (startsWith(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (startsWith(std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (startsWith("\x1f\x8b\x08")) return "application/x-gzip";
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are skipped and the format name
  // is checked from byte 8.
  if (data.size() >= 14 && startsWith("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";

  std::string_view text = data;
  while (!text.empty() && std::string_view("\t\n\x0c\r ").find(text.front()) != std::string_view::npos) {
    text.remove_prefix(1);
  }
  static constexpr std::string_view kHTML[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto sig : kHTML) {
    // One byte more than the tag is needed, because the byte after it decides: "<B>" and "<b
    // class" match "<B", while "<Bx" does not.
    if (text.size() <= sig.size()) continue;
    bool same = true;
    for (size_t i = 0; i < sig.size() && same; ++i) {
      same = std::toupper(static_cast<unsigned char>(text[i])) == static_cast<unsigned char>(sig[i]);
    }
    char after = text[sig.size()];
    if (same && (after == ' ' || after == '>')) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (unsigned char c : data) {
    // Control bytes that do not occur in text. Tab, line feed, form feed, carriage return and
    // escape pass, and so do bytes from 0x80 up, so UTF-8 counts as text.
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Day and month names come from the fixed tables above, so the output does not depend on the
  // locale. tm_year counts from 1900: 2006 is stored as 106.
  return kit::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

kit::Result<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  std::string s(text);
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), layout, &tm);
    // strptime stops where the layout ends, so text left over after the date rules that layout
    // out.
    if (!end || *end != '\0') continue;
    // The clock counts nanoseconds: a date it cannot hold is no date at all.
    using std::chrono::seconds;
    constexpr auto kFirst = std::chrono::duration_cast<seconds>(SysClock::duration::min()).count();
    constexpr auto kLast = std::chrono::duration_cast<seconds>(SysClock::duration::max()).count();
    errno = 0;
    const time_t at = timegm(&tm);
    // -1 is also the valid time one second before the epoch, so errno, cleared above, tells it
    // from a failure. The limits are checked before the conversion below, which could otherwise
    // overflow.
    if ((at == -1 && errno != 0) || at < kFirst || at > kLast) {
      return kit::Errorf("parsing time %q: out of range", s);
    }
    return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(seconds(at)));
  }
  return kit::Errorf("parsing time %q: not an HTTP date", s);
}

// For 1000 bytes, "bytes=0-99, 900-1999, -50, 5000-" gives start 0 length 100, start 900 length
// 100 (the end is cut to 999) and start 950 length 50; the last is dropped. One malformed range
// rejects the whole header. An empty header gives an empty list without error, which means the
// whole file.
kit::Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  const kit::Error invalid = kit::Error::New("invalid range");
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return invalid;
  bool noOverlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    auto comma = rest.find(',');
    std::string_view ra = Trim(rest.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return invalid;
      std::string_view start = Trim(ra.substr(0, dash)), end = Trim(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // "-N": the last N bytes.
        int64_t n = 0;
        if (end.empty() || end.front() == '-' || !ParseInt64(end, n) || n < 0) return invalid;
        // Asking for more than there is yields the whole file: "-5000" of 1000 bytes starts at 0.
        if (n > size) n = size;
        r.start = size - n;
        r.length = size - r.start;
      } else {
        int64_t i = 0;
        if (!ParseInt64(start, i) || i < 0) return invalid;
        if (i >= size) {
          // Past the end: this range is unsatisfiable, the others may not be.
          noOverlap = true;
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
          continue;
        }
        r.start = i;
        if (end.empty()) {
          r.length = size - r.start;
        } else {
          int64_t e = 0;
          if (!ParseInt64(end, e) || r.start > e) return invalid;
          // The end is inclusive, so the last valid position is size - 1 and the length below adds
          // one.
          if (e >= size) e = size - 1;
          r.length = e - r.start + 1;
        }
      }
      ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Reported only when nothing usable is left; with at least one good range, the dropped ones go
  // unmentioned.
  if (noOverlap && ranges.empty()) return ErrNoOverlap;
  return ranges;
}

}  // namespace client::util::webutil
