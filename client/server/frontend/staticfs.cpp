/*
 * Serves the embedded records as a read-only file system. The constructor builds two tables, one
 * from page path to file and one from a folder's local path to its sorted children, and neither
 * changes afterwards. Open cleans the name, looks it up, decodes the content on the first open and
 * returns an OpenFile with a position of its own over the shared bytes. Parallel opens therefore
 * meet only at each file's once flag. Open files refer into the tables without owning them, so the
 * file system must outlive them.
 */
#include "client/server/frontend/staticfs.hpp"

#include <zlib.h>

#include <algorithm>

#include "kit/base/format.hpp"
#include "kit/base64/base64.hpp"
#include "kit/httpserver/url.hpp"

namespace client::server::frontend {

namespace webutil = util::webutil;

namespace {

std::string CleanName(std::string_view p) {
  std::string c = kit::httpserver::CleanPath(p);
  if (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string comes back.
// "/static/js" gives "js".
std::string LastElement(std::string_view p) {
  if (p == "/") return "/";
  return std::string(p.substr(p.rfind('/') + 1));
}

// "/static/js" gives "/static"; "/index.html" has its only slash at 0, where the cut would leave
// nothing, so "/" is returned instead.
std::string Parent(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == 0 ? "/" : std::string(p.substr(0, slash));
}

// An open file: a position over the entry's decoded content.
class OpenFile final : public webutil::File {
 public:
  // Both are borrowed from the file system. The listing is null for a file.
  OpenFile(const _escFile& f, const std::vector<const _escFile*>* listing) : f_(f), listing_(listing) {}

  kit::IoResult Read(std::span<char> buf) override {
    // Seek may leave the position beyond the end, so this test also keeps the subtraction below
    // from wrapping.
    if (pos_ >= static_cast<int64_t>(f_.data.size())) return {0, kit::ErrEOF};
    size_t n = std::min(buf.size(), f_.data.size() - static_cast<size_t>(pos_));
    std::copy_n(f_.data.data() + pos_, n, buf.data());
    pos_ += static_cast<int64_t>(n);
    return {n, {}};
  }

  kit::Result<int64_t> Seek(int64_t offset, kit::Whence whence) override {
    int64_t base = whence == kit::Whence::Start ? 0 : whence == kit::Whence::Current ? pos_ : f_.size;
    // Refused before pos_ is touched, so a failed seek leaves the position where it was.
    if (base + offset < 0) return kit::Error::New("seek: negative position");
    pos_ = base + offset;
    return pos_;
  }

  // Nothing to release: the decoded content belongs to the file system and serves later opens.
  kit::Error Close() override { return {}; }

  kit::Result<webutil::FileInfo> Stat() override {
    webutil::FileInfo info;
    info.name = f_.name;
    info.size = f_.size;
    info.mode = 0;
    info.modTime = std::chrono::system_clock::from_time_t(f_.modtime);
    info.isDir = f_.isDir;
    return info;
  }

  kit::Result<std::vector<webutil::FileInfo>> Readdir(int count) override {
    if (!f_.isDir) return kit::Errorf(" escFile.Readdir: '%s' is not directory", f_.name);
    if (!listing_) {
      return kit::Errorf(" escFile.Readdir: '%s' is directory, but we have no info about content of this dir, local=%s",
                         f_.name, f_.local);
    }
    // Only a positive count reports the end on an empty folder; zero or less gives an empty list
    // without an error.
    if (count > 0 && listing_->empty()) return kit::ErrEOF;
    // Zero, a negative count or one above the listing's length takes the whole listing: of 27
    // entries, 2 gives 2 and 100000 gives 27.
    size_t n =
        count <= 0 || static_cast<size_t>(count) > listing_->size() ? listing_->size() : static_cast<size_t>(count);
    std::vector<webutil::FileInfo> out;
    for (size_t i = 0; i < n; ++i) {
      const _escFile& e = *(*listing_)[i];
      webutil::FileInfo info;
      // Taken from the record's path, because the name field is filled only when that entry itself
      // is first opened.
      info.name = LastElement(e.entry->path);
      info.size = e.size;
      info.modTime = std::chrono::system_clock::from_time_t(e.modtime);
      info.isDir = e.isDir;
      out.push_back(std::move(info));
    }
    return out;
  }

 private:
  const _escFile& f_;
  const std::vector<const _escFile*>* listing_;
  int64_t pos_ = 0;
};

}  // namespace

_escStaticFS::_escStaticFS() : _escStaticFS(kEmbeddedEntries, kEmbeddedEntryCount) {}

_escStaticFS::_escStaticFS(const EmbeddedEntry* entries, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    auto f = std::make_unique<_escFile>();
    // Only the address is kept, so the caller's records must live as long as this object.
    f->entry = &entries[i];
    f->size = static_cast<int64_t>(entries[i].size);
    f->modtime = entries[i].modtime;
    f->local = entries[i].local;
    f->isDir = entries[i].isDir;
    // Makes an empty listing at once, so that a folder without children is still known and
    // counted.
    if (f->isDir) dirs_[f->local];
    entries_[entries[i].path] = std::move(f);
  }
  // Listings in name order: the entry table is sorted by path, and siblings share their parent's prefix.
  for (const auto& [path, f] : entries_) {
    // Parent("/") is "/" again, so without this the root would be listed inside itself.
    if (path == "/") continue;
    auto parent = entries_.find(Parent(path));
    // An entry whose parent has no record, or is not a folder, appears in no listing but can still
    // be opened by its path.
    if (parent != entries_.end() && parent->second->isDir) dirs_[parent->second->local].push_back(f.get());
  }
  for (auto& [local, listing] : dirs_) {
    std::sort(listing.begin(), listing.end(), [](const _escFile* a, const _escFile* b) {
      return LastElement(a->entry->path) < LastElement(b->entry->path);
    });
  }
}

kit::Result<std::shared_ptr<webutil::File>> _escStaticFS::Open(std::string_view name) {
  std::string path = CleanName(name);
  auto it = entries_.find(path);
  if (it == entries_.end()) return kit::Errorf("open %s: %w", path, webutil::ErrNotExist);
  _escFile& f = *it->second;
  // Other first openers wait here until the decoding is done. Errors are stored, not thrown:
  // call_once would take an exception as not done and run the work again at the next open.
  std::call_once(f.once, [&] {
    f.name = LastElement(path);
    // Folders and empty files stop here with empty data; a folder has no pieces to read.
    if (f.size == 0) return;
    std::string text;
    for (size_t i = 0; i < f.entry->pieceCount; ++i) text += f.entry->pieces[i];
    auto raw = kit::base64::DecodeStd(text);
    if (raw.err) {
      f.decodeErr = raw.err;
      return;
    }
    auto plain = Gunzip(raw.value);
    if (plain.err) {
      f.decodeErr = plain.err;
      return;
    }
    f.data = std::move(plain.value);
  });
  if (f.decodeErr) return f.decodeErr;
  auto listing = dirs_.find(f.local);
  return std::shared_ptr<webutil::File>(
      std::make_shared<OpenFile>(f, f.isDir && listing != dirs_.end() ? &listing->second : nullptr));
}

std::shared_ptr<_escStaticFS> FS() {
  static const std::shared_ptr<_escStaticFS> fs = std::make_shared<_escStaticFS>();
  return fs;
}

// Inflates through a 64 KiB buffer until zlib stops returning Z_OK. A content of 150000 bytes that
// fills the buffer each time comes out as 65536, 65536 and 18928.
kit::Result<std::string> Gunzip(std::string_view data) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return kit::Error::New("gzip: cannot initialise");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  // Z_STREAM_END comes only after the gzip trailer's checksum and length have matched, so input
  // that is cut short or damaged ends as an error and not as partial content.
  if (rc != Z_STREAM_END) return kit::Errorf("gzip: invalid data (%d)", rc);
  return out;
}

}  // namespace client::server::frontend
