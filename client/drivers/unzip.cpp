#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/drivers/drivers.hpp"
#include "client/drivers/linkcheck.hpp"
#include "kit/base/format.hpp"

namespace client::drivers {

namespace {

namespace fs = std::filesystem;

// A relative path that stays below the folder it is unpacked into.
bool staysInside(std::string_view p) {
  if (p.empty()) return false;
  fs::path path(p);
  if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

// The folders above an entry.
int64_t depthOf(std::string_view rel) {
  int64_t parts = 0;
  for (const auto& part : fs::path(rel)) parts += !part.empty() && part != ".";
  return parts - 1;
}

// A link target, taken from the folder of the link at rel, that stays below the root.
bool linkStaysInside(std::string_view rel, std::string_view target) {
  if (target.empty()) return false;
  fs::path t(target);
  if (t.is_absolute() || t.has_root_name() || t.has_root_directory()) return false;
  fs::path resolved = (fs::path(rel).parent_path() / t).lexically_normal();
  if (resolved.empty() || resolved == ".") return true;
  return *resolved.begin() != "..";
}

std::string archiveError(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown archive error";
}

// What one extraction has written so far, against its limits.
struct Budget {
  const ExtractLimits& limits;
  int64_t total = 0;

  kit::Error Charge(std::string_view rel, int64_t entryBytes, int64_t more) {
    if (entryBytes > limits.maxEntryBytes) {
      return kit::Errorf("zip: entry %q is larger than %d bytes", rel, limits.maxEntryBytes);
    }
    total += more;
    if (total > limits.maxTotalBytes) {
      return kit::Errorf("zip: the archive unpacks to more than %d bytes", limits.maxTotalBytes);
    }
    return {};
  }
};

// Copies the entry's data blocks from the reader to the disk writer, charging each to the budget.
kit::Error copyData(archive* in, archive* out, std::string_view rel, Budget& budget) {
  int64_t end = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_OK) return kit::Error::New(archiveError(in));
    // A block far ahead would leave a hole the size of the jump: it counts as written.
    int64_t blockEnd = std::max<int64_t>(end, offset + static_cast<int64_t>(size));
    if (auto err = budget.Charge(rel, blockEnd, blockEnd - end)) return err;
    end = blockEnd;
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_OK) return kit::Error::New(archiveError(out));
  }
}

const char* kindName(mode_t type) {
  switch (type) {
    case AE_IFCHR:
      return "character device";
    case AE_IFBLK:
      return "block device";
    case AE_IFIFO:
      return "FIFO";
    case AE_IFSOCK:
      return "socket";
    default:
      return "special file";
  }
}

// Little-endian fields of a zip record.
uint32_t u16(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }
uint64_t u64(const std::string& b, size_t at) { return uint64_t{u32(b, at)} | uint64_t{u32(b, at + 4)} << 32; }

// n bytes at offset of the file, when they lie within its size.
bool readAt(std::ifstream& f, uint64_t fileSize, uint64_t offset, size_t n, std::string& out) {
  if (offset > fileSize || n > fileSize - offset) return false;
  out.assign(n, '\0');
  f.clear();
  f.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(f.read(out.data(), static_cast<std::streamsize>(n)));
}

// The sizes and local header offset of one central directory entry, the Zip64
// extra field's values in place of the ones that say they are there.
struct EntryPlace {
  uint64_t compressed, local;
};
EntryPlace entryPlace(const std::string& cd, size_t at, uint32_t nameLen, uint32_t extraLen) {
  EntryPlace p{u32(cd, at + 20), u32(cd, at + 42)};
  bool bigUncompressed = u32(cd, at + 24) == 0xFFFFFFFF;
  size_t x = at + 46 + nameLen, xEnd = x + extraLen;
  while (x + 4 <= xEnd) {
    uint32_t id = u16(cd, x), len = u16(cd, x + 2);
    size_t v = x + 4, vEnd = std::min(xEnd, v + len);
    if (id == 0x0001) {
      if (bigUncompressed) v += 8;
      if (p.compressed == 0xFFFFFFFF && v + 8 <= vEnd) p.compressed = u64(cd, v), v += 8;
      if (p.local == 0xFFFFFFFF && v + 8 <= vEnd) p.local = u64(cd, v);
      break;
    }
    x = v + len;
  }
  return p;
}

// Reads the central directory as the end records declare it, every offset and
// size checked against the archive's real size before anything is read, and
// refuses entries of kinds that are not unpacked: libarchive reads a zip entry
// of a FIFO or socket mode as a regular file, so the kinds are taken from the
// directory itself (every entry made on Unix carries its mode in the high half
// of its external attributes).
kit::Error checkDirectory(const std::string& archivePath) {
  std::ifstream f(archivePath, std::ios::binary);
  if (!f) return {};  // the reader reports it
  f.seekg(0, std::ios::end);
  const std::streamoff end = f.tellg();
  if (end <= 0) return {};
  const uint64_t fileSize = static_cast<uint64_t>(end);
  const uint64_t tailAt = fileSize - std::min<uint64_t>(fileSize, 22 + 0xFFFF);
  std::string tail;
  if (!readAt(f, fileSize, tailAt, static_cast<size_t>(fileSize - tailAt), tail)) return {};
  size_t eocd = tail.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + 22 > tail.size()) return {};  // the reader reports it
  uint64_t count = u16(tail, eocd + 10);
  uint64_t cdSize = u32(tail, eocd + 12);
  uint64_t cdOffset = u32(tail, eocd + 16);
  // The directory ends where the record that declares it begins.
  uint64_t dirEnd = tailAt + eocd;
  if (count == 0xFFFF || cdOffset == 0xFFFFFFFF || cdSize == 0xFFFFFFFF) {
    // Zip64: the locator sits right before the end record and points at the larger one.
    if (eocd < 20 || tail.compare(eocd - 20, 4, std::string("PK\x06\x07", 4)) != 0) return {};
    uint64_t at = u64(tail, eocd - 20 + 8);
    std::string rec;
    if (at > dirEnd - 20 || dirEnd - 20 - at < 56 || !readAt(f, fileSize, at, 56, rec)) {
      return kit::Errorf("zip: the Zip64 end record at %d lies outside the archive's %d bytes", at, fileSize);
    }
    if (rec.compare(0, 4, std::string("PK\x06\x06", 4)) != 0) return {};
    count = u64(rec, 32);
    cdSize = u64(rec, 40);
    cdOffset = u64(rec, 48);
    dirEnd = at;
  }
  if (cdOffset > dirEnd || cdSize > dirEnd - cdOffset) {
    return kit::Errorf("zip: the central directory of %d bytes at %d lies outside the archive's %d bytes", cdSize,
                       cdOffset, fileSize);
  }
  if (count > cdSize / 46) {
    return kit::Errorf("zip: %d entries declared in a central directory of %d bytes", count, cdSize);
  }
  std::string cd;
  if (!readAt(f, fileSize, cdOffset, static_cast<size_t>(cdSize), cd)) return {};
  size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (at + 46 > cd.size() || cd.compare(at, 4, std::string("PK\x01\x02", 4)) != 0) {
      return kit::Errorf("zip: entry %d of %d is not in the central directory", i + 1, count);
    }
    uint32_t madeBy = u16(cd, at + 4) >> 8;
    uint32_t nameLen = u16(cd, at + 28), extraLen = u16(cd, at + 30), commentLen = u16(cd, at + 32);
    if (46 + uint64_t{nameLen} + extraLen + commentLen > cd.size() - at) {
      return kit::Errorf("zip: entry %d of %d runs past the central directory", i + 1, count);
    }
    uint32_t mode = u32(cd, at + 38) >> 16;
    std::string name = cd.substr(at + 46, nameLen);
    mode_t type = mode & AE_IFMT;
    if (madeBy == 3 && type != 0 && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return kit::Errorf("zip: entry %q is a %s; only files, folders and links are unpacked", name, kindName(type));
    }
    // An entry's local header and data lie before the directory.
    EntryPlace place = entryPlace(cd, at, nameLen, extraLen);
    std::string local;
    bool fits = place.local <= cdOffset && cdOffset - place.local >= 30 &&
                readAt(f, fileSize, place.local, 30, local) && local.compare(0, 4, std::string("PK\x03\x04", 4)) == 0;
    if (!fits || 30 + uint64_t{u16(local, 26)} + u16(local, 28) + place.compressed > cdOffset - place.local) {
      return kit::Errorf("zip: entry %q declares a place outside the archive's %d bytes", name, fileSize);
    }
    at += 46 + nameLen + extraLen + commentLen;
  }
  return {};
}

// The names directly under root, for taking out what a failed extraction added.
std::set<fs::path> childrenOf(const fs::path& root) {
  std::set<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) out.insert(it->path());
  return out;
}

kit::Error extract(const std::string& archivePath, const std::string& dest, const ExtractLimits& limits,
                   const fs::path& root) {
  std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), &archive_read_free);
  std::unique_ptr<archive, int (*)(archive*)> out(archive_write_disk_new(), &archive_write_free);
  if (!in || !out) return kit::Error::New("zip: out of memory");
  archive_read_support_format_zip(in.get());
  // Entries are checked below and written under dest's absolute path; the
  // writer still refuses ".." and writing through links, and never takes the
  // archive's owners or set-id bits.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return kit::Errorf("zip: open %s: %s", archivePath, archiveError(in.get()));
  }
  if (auto err = checkDirectory(archivePath)) return err;
  Budget budget{limits};
  LinkCheck links{root};
  int64_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return kit::Errorf("zip: read %s: %s", archivePath, archiveError(in.get()));
    if (++entries > limits.maxEntries) return kit::Errorf("zip: more than %d entries", limits.maxEntries);
    const char* name = archive_entry_pathname(entry);
    std::string rel = name ? name : "";
    if (!staysInside(rel)) return kit::Errorf("zip: entry %q would be written outside %s", rel, dest);
    if (depthOf(rel) > limits.maxDepth) {
      return kit::Errorf("zip: entry %q lies more than %d folders deep", rel.substr(0, 64), limits.maxDepth);
    }
    mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry)) return kit::Errorf("zip: entry %q is a hard link", rel);
    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (!link || !linkStaysInside(rel, link)) return kit::Errorf("zip: link %q leads outside %s", rel, dest);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return kit::Errorf("zip: entry %q is a %s; only files, folders and links are unpacked", rel, kindName(type));
    }
    // The writer sizes a file to its declared length, whatever data follows.
    int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (type == AE_IFREG) {
      if (declared < 0) return kit::Errorf("zip: entry %q declares a negative size", rel);
      if (auto err = budget.Charge(rel, declared, declared)) return err;
    }
    archive_entry_set_pathname(entry, (root / rel).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return kit::Errorf("zip: write %s: %s", rel, archiveError(out.get()));
    }
    if (type == AE_IFREG && (declared != 0 || archive_entry_size_is_set(entry) == 0)) {
      // The declared size is charged already; the data counts where it goes beyond it.
      Budget data{limits, budget.total - declared};
      if (auto err = copyData(in.get(), out.get(), rel, data)) return kit::Errorf("zip: write %s: %w", rel, err);
      budget.total = std::max(budget.total, data.total);
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return kit::Errorf("zip: write %s: %s", rel, archiveError(out.get()));
    }
    if (type == AE_IFLNK) {
      if (auto err = links.Add(rel, dest)) return err;
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return kit::Errorf("zip: %s", archiveError(out.get()));
  return links.All(dest);
}

}  // namespace

kit::Error ExtractZip(const std::string& archivePath, const std::string& dest) {
  return ExtractZipWithin(archivePath, dest, ExtractLimits{});
}

kit::Error ExtractZipWithin(const std::string& archivePath, const std::string& dest, const ExtractLimits& limits) {
  // Links in dest itself (a linked temporary folder) would trip the link check.
  std::error_code ec;
  fs::path root = fs::weakly_canonical(dest, ec);
  if (ec) root = dest;
  std::set<fs::path> before = childrenOf(root);
  kit::Error err = extract(archivePath, dest, limits, root);
  if (err) {
    // Nothing of a refused archive is left to be installed from.
    for (const auto& p : childrenOf(root)) {
      if (!before.count(p)) fs::remove_all(p, ec);
    }
  }
  return err;
}

}  // namespace client::drivers
