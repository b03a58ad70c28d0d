/*
 * Parses a multipart/form-data body in one forward pass over a kit::Reader. Buffered pulls blocks
 * from the reader, and ReadMultipart looks at the unread bytes through a view and skips what it
 * has used, alternating between a part's headers, its content and the delimiter after it. Text
 * content is collected in the part, while file content goes through the running hash and to the
 * sink piece by piece, so memory use does not grow with the file. Views point into the buffer and
 * end with the next Fill.
 */
#include "testing/printserver/multipart_reader.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include "kit/base/format.hpp"

namespace testing_printserver {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

void Sha256::Update(std::string_view d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }

// Each byte becomes two digits, high half first: 0xA7 gives "a7". The 32 bytes of SHA-256 make 64
// characters.
std::string Sha256::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

namespace {

constexpr size_t kChunk = 64 * 1024;
// Tested before each further read while the end of the headers is still missing, which stops a
// body without an empty line from filling memory.
constexpr size_t kMaxHeaderBlock = 16 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters for bytes above 127: a negative char passed to tolower is undefined
  // behaviour.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of parameter key in a header value such as
// form-data; name="a"; filename="b \"c\"". Sets found.
std::string Param(std::string_view v, std::string_view key, bool& found) {
  found = false;
  size_t i = v.find(';');
  // Each round starts at a ';' and reads one key and value, so the text before the first ';' is
  // not searched.
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && v[i] == ' ') ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) return "";
    std::string k = Lower(Trim(v.substr(i, eq - i)));
    size_t j = eq + 1;
    std::string val;
    if (j < v.size() && v[j] == '"') {
      ++j;
      while (j < v.size() && v[j] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value: "b \"c\"" yields b "c".
        if (v[j] == '\\' && j + 1 < v.size()) ++j;
        val.push_back(v[j++]);
      }
      // Steps over the closing quote. If the quote is missing, j ends one past the size, which
      // find below accepts and answers with npos.
      ++j;
    } else {
      while (j < v.size() && v[j] != ';') val.push_back(v[j++]);
      val = std::string(Trim(val));
    }
    // The key from the header was lowered and the argument is not, so callers pass it in lower
    // case. The value keeps its case.
    if (k == key) {
      found = true;
      return val;
    }
    // Searching from behind the value keeps a ';' inside quotes from being taken as a separator.
    i = v.find(';', j);
  }
  return "";
}

// A buffered view of the body that refills on demand.
class Buffered {
 public:
  // Keeps a reference, so the reader has to outlive this object.
  explicit Buffered(kit::Reader& r) : r_(r) {}
  // Ensures at least n bytes are buffered unless the body ends; false at its end.
  kit::Result<bool> Fill(size_t n) {
    // The bytes already there are counted first, so a request that the buffer can meet returns
    // true even after the end of the body.
    while (buf_.size() - pos_ < n) {
      if (eof_) return false;
      // Dropping used bytes before growing keeps the buffer near the unread rest plus one chunk.
      Compact();
      size_t old = buf_.size();
      buf_.resize(old + kChunk);
      auto [got, err] = r_.Read(std::span<char>(buf_.data() + old, kChunk));
      // Shrinks to what arrived before the error is looked at, because bytes that come together
      // with the end of the body still count.
      buf_.resize(old + got);
      if (err) {
        if (!err.Is(kit::ErrEOF)) return err;
        eof_ = true;
      }
    }
    return true;
  }
  std::string_view View() const { return std::string_view(buf_).substr(pos_); }
  // n must not exceed the unread bytes, or the next View would throw.
  void Skip(size_t n) { pos_ += n; }
  bool Eof() const { return eof_; }

 private:
  void Compact() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }
  kit::Reader& r_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace

// With duplicate names the first part wins. The pointer leads into parts and lasts until that
// vector changes.
const ReceivedPart* ReceivedForm::Find(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

std::vector<std::string> ReceivedForm::Names() const {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.name);
  return out;
}

std::string BoundaryOf(std::string_view contentType) {
  // Compares the media type without regard to case or parameters. Any other type gives an empty
  // boundary, which ReadMultipart refuses.
  if (Lower(Trim(contentType.substr(0, contentType.find(';')))) != "multipart/form-data") return "";
  bool found = false;
  return Param(contentType, "boundary", found);
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Hex();
}

kit::Result<ReceivedForm> ReadMultipart(kit::Reader& body, std::string_view boundary, const FileSink& sink) {
  if (boundary.empty()) return kit::Error::New("multipart: no boundary");
  ReceivedForm form;
  Buffered in(body);
  const std::string first = "--" + std::string(boundary);
  // The line end before a boundary belongs to the delimiter, so it is not counted as content.
  const std::string delim = "\r\n" + first;

  // The body starts with the first delimiter line (no preamble is expected).
  auto f = in.Fill(first.size() + 2);
  if (f.err) return f.err;
  if (in.View().substr(0, first.size() + 2) != first + "\r\n")
    return kit::Error::New("multipart: body does not start with the boundary");
  in.Skip(first.size() + 2);

  for (;;) {
    ReceivedPart part;
    // Header block up to the empty line.
    size_t end;
    for (;;) {
      end = in.View().find("\r\n\r\n");
      // A part without headers starts with the empty line itself. With end at 0 the block is
      // empty, and the skip below passes just those 2 bytes.
      if (in.View().substr(0, 2) == "\r\n") {
        end = 0;
        break;
      }
      if (end != std::string_view::npos) {
        // Keeps the last header's line end in the block, so each line is closed by one. For "A:
        // 1\r\n\r\nx" end goes from 4 to 6, and skipping 8 lands on x.
        end += 2;
        break;
      }
      if (in.View().size() > kMaxHeaderBlock) return kit::Error::New("multipart: header block too long");
      // Asking for one byte more than is buffered forces a read.
      auto more = in.Fill(in.View().size() + 1);
      if (more.err) return more.err;
      if (!more.value) return kit::Error::New("multipart: body ended inside part headers");
    }
    std::string_view block = in.View().substr(0, end);
    while (!block.empty()) {
      size_t eol = block.find("\r\n");
      std::string_view line = block.substr(0, eol);
      block.remove_prefix(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return kit::Errorf("multipart: malformed header line %q", line);
      part.headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
    }
    in.Skip(end + 2);
    // Without a Content-Disposition the part keeps an empty name and counts as text. A filename
    // parameter makes it a file even when its value is empty.
    for (const auto& [k, v] : part.headers) {
      if (Lower(k) != "content-disposition") continue;
      bool found = false;
      part.name = Param(v, "name", found);
      part.fileName = Param(v, "filename", part.isFile);
    }

    // Content up to the next delimiter, streamed.
    Sha256 hash;
    for (;;) {
      auto more = in.Fill(delim.size() + 2);
      if (more.err) return more.err;
      std::string_view v = in.View();
      size_t at = v.find(delim);
      // Without a match the last delim.size() - 1 bytes stay back, since a delimiter may begin
      // there and finish in the next read. With a 10-byte delimiter and 100 buffered bytes, 91 are
      // taken and 9 kept.
      size_t take = at != std::string_view::npos ? at : (v.size() >= delim.size() ? v.size() - delim.size() + 1 : 0);
      if (at == std::string_view::npos && in.Eof() && take == 0)
        return kit::Error::New("multipart: body ended before the closing delimiter");
      std::string_view chunk = v.substr(0, take);
      part.size += static_cast<int64_t>(chunk.size());
      if (part.isFile) {
        hash.Update(chunk);
        // The part joins the form after its content ends, so the current size is the index it will
        // get. The chunk is valid during the call alone, as later reads reuse the buffer.
        if (sink && !chunk.empty()) sink(form.parts.size(), part, chunk);
      } else
        part.value.append(chunk);
      in.Skip(take);
      if (at == std::string_view::npos) {
        if (in.Eof() && in.View().size() < delim.size())
          return kit::Error::New("multipart: body ended before the closing delimiter");
        continue;
      }
      in.Skip(delim.size());
      break;
    }
    part.sha256 = hash.Hex();
    // Text content bypassed the running hash, so its digest is taken from the collected value.
    if (!part.isFile) part.sha256 = Sha256Hex(part.value);
    form.parts.push_back(std::move(part));

    auto more = in.Fill(2);
    if (more.err) return more.err;
    // Two bytes decide what follows: "--" closes the form and a line end starts another part. If
    // the body ended here the view is shorter and matches neither.
    std::string_view after = in.View().substr(0, 2);
    if (after == "--") {
      in.Skip(2);
      auto rest = in.Fill(2);
      if (rest.err) return rest.err;
      if (in.View().substr(0, 2) != "\r\n") return kit::Error::New("multipart: closing delimiter without its line end");
      // Anything after the closing line is left unparsed.
      return form;
    }
    if (after != "\r\n") return kit::Error::New("multipart: delimiter not followed by a line end");
    in.Skip(2);
  }
}

}  // namespace testing_printserver
