// Build tool: writes the C++ source that carries a built web page inside the
// program (see embedded.hpp). Usage: embed <build folder> <local prefix> <output.cpp>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/base64/base64.hpp"

namespace fs = std::filesystem;

namespace {

// Characters per line without the newline, so a full line takes 77 bytes of the text. kPiece
// therefore cuts in the middle of lines, which does no harm because Open joins the pieces before
// it decodes them.
constexpr size_t kLine = 76;
// MSVC takes at most 16380 bytes in one string literal piece.
constexpr size_t kPiece = 76 * 200;

// Compresses the whole input in one call. The 16 added to the window bits asks zlib for a gzip
// header and trailer instead of its own; Gunzip passes the same sum and would refuse the data
// otherwise.
std::string Gzip(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound is the worst case for a single call, so one deflate with Z_FINISH can end the
  // stream and no loop is needed.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Freed before the result is checked, so that the throw leaks nothing; total_out lives in z
  // itself and can still be read afterwards.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(z.total_out);
  return out;
}

// The last line ends with a newline too: 100 characters of Base64 become a line of 76 and one of
// 24.
std::string Base64Lines(const std::string& in) {
  std::string flat = kit::base64::EncodeStd(in);
  std::string out;
  for (size_t i = 0; i < flat.size(); i += kLine) out += flat.substr(i, kLine) + "\n";
  return out;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A failure is thrown, which main turns into exit code 1; wrong usage gives 2.
int64_t ModTime(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  return static_cast<int64_t>(st.st_mtime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " <build folder> <local prefix> <output.cpp>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const std::string local = argv[2];
  try {
    // The iterator does not yield the folder it starts from, so the root is put in by hand; it
    // becomes the "/" entry.
    std::vector<fs::path> paths{root};
    for (const auto& e : fs::recursive_directory_iterator(root)) paths.push_back(e.path());
    // Directory iteration has no fixed order; sorting makes the output and the array numbers the
    // same for the same tree.
    std::sort(paths.begin(), paths.end());

    std::ostringstream pieces, entries;
    size_t n = 0;
    for (const auto& p : paths) {
      std::string rel = fs::relative(p, root).generic_string();
      std::string path = rel == "." ? "/" : "/" + rel;
      std::string localPath = rel == "." ? local : local + "/" + rel;
      if (fs::is_directory(p)) {
        entries << "    {" << Quote(path) << ", " << Quote(localPath) << ", true, 0, 0, nullptr, 0},\n";
      } else {
        std::ifstream in(p, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Even an empty file gives a gzip header and trailer, so the text is never empty and the
        // array below has at least one element.
        std::string text = Base64Lines(Gzip(data));
        size_t count = 0;
        pieces << "const char* const p" << n << "[] = {\n";
        // A text of 20000 bytes gives two pieces, 15200 and 4800 bytes, and leaves count at 2.
        for (size_t i = 0; i < text.size(); i += kPiece, ++count)
          pieces << "    " << Quote(text.substr(i, kPiece)) << ",\n";
        pieces << "};\n";
        // The size is that of the file before compression; a reader takes 0 to mean that there is
        // nothing to decode.
        entries << "    {" << Quote(path) << ", " << Quote(localPath) << ", false, " << data.size() << "u, "
                << ModTime(p) << ", p" << n << ", " << count << "},\n";
      }
      // Folders count too, so the number in an array's name is its entry's index, with gaps at
      // folders, and n ends as the entry count.
      ++n;
    }

    // Opened only after every input has been read, so an unreadable input leaves an earlier output
    // file as it was.
    std::ofstream out(argv[3], std::ios::trunc);
    out << "// Generated at build time from the built sign-in page; not edited by hand.\n"
        << "#include \"client/server/frontend/embedded.hpp\"\n\n"
        << "namespace client::server::frontend {\n\nnamespace {\n"
        << pieces.str() << "}  // namespace\n\n"
        << "const EmbeddedEntry kEmbeddedEntries[] = {\n"
        << entries.str() << "};\n"
        << "const size_t kEmbeddedEntryCount = " << n << ";\n\n"
        << "}  // namespace client::server::frontend\n";
    if (!out) throw std::runtime_error("cannot write " + std::string(argv[3]));
  } catch (const std::exception& e) {
    std::cerr << "embed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
