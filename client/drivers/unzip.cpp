#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/drivers/drivers.hpp"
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

std::string archiveError(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown archive error";
}

// Copies the entry's data blocks from the reader to the disk writer.
kit::Error copyData(archive* in, archive* out) {
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_OK) return kit::Error::New(archiveError(in));
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_OK) return kit::Error::New(archiveError(out));
  }
}

}  // namespace

kit::Error ExtractZip(const std::string& archivePath, const std::string& dest) {
  std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), &archive_read_free);
  std::unique_ptr<archive, int (*)(archive*)> out(archive_write_disk_new(), &archive_write_free);
  if (!in || !out) return kit::Error::New("zip: out of memory");
  archive_read_support_format_zip(in.get());
  // Entries are checked below and written under dest's absolute path; the
  // writer still refuses ".." and writing through links.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return kit::Errorf("zip: open %s: %s", archivePath, archiveError(in.get()));
  }
  // Links in dest itself (a linked temporary folder) would trip the link check.
  std::error_code ec;
  fs::path root = fs::weakly_canonical(dest, ec);
  if (ec) root = dest;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return kit::Errorf("zip: read %s: %s", archivePath, archiveError(in.get()));
    const char* name = archive_entry_pathname(entry);
    std::string rel = name ? name : "";
    if (!staysInside(rel)) return kit::Errorf("zip: entry %q would be written outside %s", rel, dest);
    if (const char* link = archive_entry_symlink(entry); link && !staysInside(link)) {
      return kit::Errorf("zip: link %q leads outside %s", rel, dest);
    }
    if (const char* hard = archive_entry_hardlink(entry)) {
      if (!staysInside(hard)) return kit::Errorf("zip: link %q leads outside %s", rel, dest);
      archive_entry_set_hardlink(entry, (root / hard).c_str());
    }
    archive_entry_set_pathname(entry, (root / rel).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return kit::Errorf("zip: write %s: %s", rel, archiveError(out.get()));
    }
    if (archive_entry_size(entry) != 0 || archive_entry_size_is_set(entry) == 0) {
      if (auto err = copyData(in.get(), out.get())) return kit::Errorf("zip: write %s: %w", rel, err);
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return kit::Errorf("zip: write %s: %s", rel, archiveError(out.get()));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return kit::Errorf("zip: %s", archiveError(out.get()));
  return {};
}

}  // namespace client::drivers
