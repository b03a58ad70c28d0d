/*
 * Exercises the driver catalogue and archive extraction, for the harder cases against zip files
 * built here byte by byte. A table-driven test turns its RawEntry rows into bytes with RawZip,
 * writes them below a TempDir, extracts them, then compares the error text and what is left in the
 * destination. WithZip64End reworks such bytes to declare sizes and offsets that 32-bit records
 * cannot hold, while plain archives come from WriteZip. The data folder is state shared beyond one
 * test, so DriversTest sets it before a test and puts it back afterwards.
 */
#include "client/drivers/drivers.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>

#include "testing/deploytest/deploytest.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace client::drivers {
namespace {

namespace fs = std::filesystem;
using testing_deploytest::TempDir;
using testing_deploytest::WriteZip;

// A file that cannot be opened reads as an empty string, so a comparison with "" does not prove
// that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
  // before a caller reads the file or measures its size. An existing file is truncated first.
  std::ofstream(p, std::ios::binary) << content;
}

// One entry of a zip written byte by byte, so that an entry can carry what the
// archive writer would never make: a device or FIFO mode, a size that lies.
struct RawEntry {
  std::string name;
  // The content before compression; for an entry whose mode is S_IFLNK it is the link's target.
  std::string data;
  // File type bits and permissions together, since the type bits are what make an entry a link, a
  // device or a FIFO.
  uint32_t mode = S_IFREG | 0644;
  bool deflate = false;
  int64_t declared = -1;  // the uncompressed size written down; -1: the true one
};

// Zip numbers are little-endian: the low byte goes first, and bits above the sixteenth are
// dropped. Through Put32, 0x04034b50 becomes the bytes 50 4b 03 04.
void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

std::string RawDeflate(const std::string& in) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without zlib's header and trailer, which is
  // the form a zip entry holds.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // With room for the worst case, the single deflate call with Z_FINISH can take the whole input;
  // the resize to total_out then cuts the unused tail.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string RawZip(const std::vector<RawEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    std::string body = e.deflate ? RawDeflate(e.data) : e.data;
    // The checksum covers the uncompressed content, so it stays true even when the entry lies
    // about its size.
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
    // Only the uncompressed size can be made to lie; the compressed size written below is the real
    // length of the body, so a reader still finds the next record.
    uint32_t size = static_cast<uint32_t>(e.declared >= 0 ? e.declared : static_cast<int64_t>(e.data.size()));
    // The 26 bytes that the local header and the directory record share, written by one function
    // so that both make the same claims. With its signature the local header comes to 30 bytes
    // before the name.
    auto common = [&](std::string& h) {
      Put16(h, 20);  // version needed
      Put16(h, 0);   // flags
      Put16(h, e.deflate ? 8 : 0);
      Put16(h, 0);     // time
      // Month 1 and day 1, packed as 1 << 5 | 1; a zero here would mean month 0 and day 0, which
      // is no valid date.
      Put16(h, 0x21);  // date
      Put32(h, crc);
      Put32(h, static_cast<uint32_t>(body.size()));
      Put32(h, size);
      Put16(h, static_cast<uint32_t>(e.name.size()));
      Put16(h, 0);  // extra
    };
    // Taken before the local header is appended, because the directory record must point at that
    // header's first byte.
    uint32_t offset = static_cast<uint32_t>(out.size());
    Put32(out, 0x04034b50);
    common(out);
    out += e.name + body;
    Put32(central, 0x02014b50);
    Put16(central, (3 << 8) | 20);  // made on Unix: the mode is in the external attributes
    common(central);
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    // The upper half of the external attributes holds the Unix mode: a regular file with 0644 is
    // 0x81A4, written as 0x81A40000.
    Put32(central, e.mode << 16);
    Put32(central, offset);
    central += e.name;
  }
  // The directory can only follow once all entries are written; its offset is the length of
  // everything before it.
  uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // The count is written twice, for this disk and for the whole archive. The field has 16 bits, so
  // entry lists must stay below 65535, the value that refers a reader to Zip64 records.
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cdOffset);
  Put16(out, 0);
  return out;
}

void WriteRawZip(const fs::path& path, const std::vector<RawEntry>& entries) { writeFile(path, RawZip(entries)); }

void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

// The archive with its end record replaced by Zip64 records that declare the
// central directory's size and offset (and, at recordAt, where the Zip64 record is).
std::string WithZip64End(std::string zip, uint64_t entries, uint64_t cdSize, uint64_t cdOffset,
                         std::optional<uint64_t> recordAt = std::nullopt) {
  // An end record without a comment is exactly 22 bytes, so this fits archives from RawZip, which
  // writes no comment.
  zip.resize(zip.size() - 22);
  uint64_t at = zip.size();
  Put32(zip, 0x06064b50);
  // The record's size without its signature and this field itself: 56 bytes in all, less 12.
  Put64(zip, 44);
  Put16(zip, 45);
  Put16(zip, 45);
  Put32(zip, 0);
  Put32(zip, 0);
  Put64(zip, entries);
  Put64(zip, entries);
  Put64(zip, cdSize);
  Put64(zip, cdOffset);
  Put32(zip, 0x07064b50);
  Put32(zip, 0);
  // The locator normally gives the record's true position; recordAt replaces it to send the reader
  // elsewhere.
  Put64(zip, recordAt.value_or(at));
  Put32(zip, 1);
  Put32(zip, 0x06054b50);
  Put32(zip, 0);
  // Fields filled with ones in the classic end record tell the reader to take the real values from
  // the Zip64 record.
  Put16(zip, 0xFFFF);
  Put16(zip, 0xFFFF);
  Put32(zip, 0xFFFFFFFF);
  Put32(zip, 0xFFFFFFFF);
  Put16(zip, 0);
  return zip;
}

// A destination that does not exist counts as a failure, so tests create it before extracting.
bool IsEmptyDir(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

// Points the catalogue at a data folder of its own and back at "data" afterwards.
class DriversTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDataDir(data_.Path()); }
  // The data folder outlives the fixture, whose temporary folder goes away with data_; without
  // this a later test would look for archives in a folder that is gone.
  void TearDown() override { SetDataDir("data"); }
  fs::path driversDir() const { return fs::path(data_.Path()) / "drivers"; }
  TempDir data_;
};

TEST(DriverKindTest, ExactNamesOnly) {
  struct Case {
    std::string name;
    Driver kind;
  };
  // Names that differ only in case fall through to the generic kind, as does the empty name: no
  // input is refused.
  const Case cases[] = {
      {"everywhere", IPPEverywhere},
      {"Everywhere", GenericPostScript},
      {"Zentrel Global PostScript", ZentrelGlobalPostScript},
      {"zentrel global postscript", GenericPostScript},
      {"Generic PostScript Printer", GenericPostScript},
      {"", GenericPostScript},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindOf(c.name), c.kind);
  }
}

TEST_F(DriversTest, CatalogueRowsCarryTheArchiveDigest) {
  // SHA-256 of "abc".
  writeFile(driversDir() / "Zentrel-Global-PostScript-Win.zip", "abc");

  auto global = DefaultForOS();
  EXPECT_EQ(global.Name, "Zentrel Global PostScript");
  EXPECT_EQ(global.File, "ztglobal.inf");
  EXPECT_EQ(global.OS, "");
  EXPECT_EQ(global.Zip.Name, "Zentrel-Global-PostScript-Win.zip");
  EXPECT_EQ(global.Zip.Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto driverless = IPPEverywhere.Get();
  EXPECT_EQ(driverless.Name, "everywhere");
  EXPECT_EQ(driverless.OS, "windows");
  EXPECT_EQ(driverless.File, "");
  EXPECT_EQ(driverless.Zip, entity::PDFile{});

  // Capturing starts just before the call, so the count of one below belongs to this lookup alone.
  testing_logcapture::LogCapture logs;
  auto generic = Driver("anything").Get();
  EXPECT_EQ(generic.Name, "Generic PostScript Printer");
  EXPECT_EQ(generic.File, "Generic-Postscript-MacOS-Catalina.ppd");
  EXPECT_EQ(generic.Zip.Name, "Generic-Postscript-MacOS-Catalina.zip");
  EXPECT_EQ(generic.Zip.Sha256, "") << "a missing archive leaves the digest empty";
  EXPECT_EQ(logs.Count("Nimbra Auto Import: Hash fileopen error"), 1u);

  // The digest follows the archive's content on every call.
  writeFile(driversDir() / "Zentrel-Global-PostScript-Win.zip", "");
  // An empty archive is still readable and so has a digest, unlike a missing one, whose digest is
  // the empty string.
  EXPECT_EQ(DefaultForOS().Zip.Sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(DriversTest, ExtractsEveryEntryWithItsRelativePath) {
  std::string archive = data_.Join("drv.zip");
  std::string big(300 * 1024, 'x');
  ASSERT_FALSE(WriteZip(archive, {{"ztglobal.inf", "[Version]\n"}, {"amd64/ztglobal.ppd", big}, {"empty.txt", ""}}));
  TempDir dest;
  ASSERT_FALSE(ExtractZip(archive, dest.Path()));
  EXPECT_EQ(readFile(fs::path(dest.Path()) / "ztglobal.inf"), "[Version]\n");
  EXPECT_EQ(readFile(fs::path(dest.Path()) / "amd64/ztglobal.ppd"), big);
  // Existence is checked rather than content, because readFile gives "" for a missing file too.
  EXPECT_TRUE(fs::exists(fs::path(dest.Path()) / "empty.txt"));
}

TEST_F(DriversTest, RefusesArchivesThatWriteOutsideTheFolder) {
  struct Case {
    std::string entry;
  };
  // The second name goes down one folder and up two, so it lands beside the destination just like
  // the first: sub/.. is out/inner, and the next .. is out.
  const Case cases[] = {{"../escaped.txt"}, {"sub/../../escaped.txt"}, {"/tmp/escaped-absolute.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    TempDir work;
    std::string archive = work.Join("evil.zip");
    ASSERT_FALSE(WriteZip(archive, {{c.entry, "owned"}}));
    // The destination lies two levels down so that a relative escape would land in out, still
    // inside the temporary folder, where the check below can see it.
    fs::create_directories(work.Join("out/inner"));
    auto err = ExtractZip(archive, work.Join("out/inner"));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("outside"), std::string::npos) << err.Text();
    EXPECT_FALSE(fs::exists(work.Join("out/escaped.txt")));
    EXPECT_FALSE(fs::exists("/tmp/escaped-absolute.txt"));
  }
}

TEST_F(DriversTest, RefusesEntriesThatAreNotFilesFoldersOrInsideLinksAndLeavesNothing) {
  struct Case {
    const char* name;
    RawEntry bad;
    const char* want;
  };
  // The relative link leaves by one step: from sub, the first .. reaches the destination and the
  // second goes above it. An absolute target is refused whatever it names.
  const Case cases[] = {
      {"character device", {"dev/null0", "", S_IFCHR | 0666}, "is a character device"},
      {"block device", {"sda", "", S_IFBLK | 0660}, "is a block device"},
      {"FIFO", {"pipe", "", S_IFIFO | 0644}, "is a FIFO"},
      {"socket", {"sock", "", S_IFSOCK | 0644}, "is a socket"},
      {"link out", {"sub/out", "../../etc/passwd", S_IFLNK | 0777}, "leads outside"},
      {"absolute link", {"abs", "/etc/passwd", S_IFLNK | 0777}, "leads outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    fs::path archive = fs::path(work.Path()) / "evil.zip";
    // A sound file and folder come first, so that the failure has something to take back.
    WriteRawZip(archive, {{"amd64/ztglobal.inf", "[Version]\n"}, {"first.txt", "ok"}, c.bad, {"after.txt", "late"}});
    fs::path dest = fs::path(work.Path()) / "out";
    fs::create_directories(dest);
    auto err = ExtractZip(archive, dest);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_TRUE(IsEmptyDir(dest)) << "partial output is removed";
  }
}

TEST_F(DriversTest, LinksThatStayInsideAreUnpacked) {
  const uint32_t link = S_IFLNK | 0777;
  // Targets are read from the link's own folder: x86/up.ppd goes up to the destination and down
  // into amd64. The rows add ".", doubled slashes, a trailing slash and a link to a folder, none
  // of which changes where a target leads.
  std::vector<RawEntry> entries{{"amd64/real.ppd", "ppd"},
                                {"amd64/same.ppd", "real.ppd", link},
                                {"amd64/dot.ppd", "./real.ppd", link},
                                {"x86/up.ppd", "../amd64/real.ppd", link},
                                {"x86/loose.ppd", ".././amd64//real.ppd", link},
                                {"lib/x.so", "so"},
                                {"amd64/bin/libx.so", "../../lib/x.so", link},
                                {"amd64/lib", "../lib/", link}};
  // A package's worth of links with a "./" or two each stays well within the budget.
  for (int i = 0; i < 1000; ++i) entries.push_back({"many/l" + std::to_string(i), "./../amd64/./same.ppd", link});
  TempDir work;
  fs::path archive = fs::path(work.Path()) / "links.zip";
  WriteRawZip(archive, entries);
  fs::path dest = fs::path(work.Path()) / "out";
  fs::create_directories(dest);
  auto err = ExtractZip(archive, dest);
  ASSERT_FALSE(err) << err.Text();
  // Reading goes through the system's own link following, so the links must work on disk and not
  // merely pass the check. The path many/l999 crosses two links, itself and amd64/same.ppd.
  for (const char* through : {"amd64/dot.ppd", "x86/up.ppd", "x86/loose.ppd", "many/l999"}) {
    EXPECT_EQ(readFile(dest / through), "ppd") << through;
  }
  EXPECT_EQ(readFile(dest / "amd64/bin/libx.so"), "so");
  EXPECT_EQ(readFile(dest / "amd64/lib/x.so"), "so");
  // The link must remain a link and not become a copy of its target.
  EXPECT_TRUE(fs::is_symlink(dest / "amd64/same.ppd"));
}

// Links that each stay inside may lead out together: each is followed
// through the links unpacked before it, and all again once all are unpacked.
TEST_F(DriversTest, LinksThatLeadOutTogetherAreRefused) {
  const uint32_t link = S_IFLNK | 0777;
  // 120 folders stay under the depth limit of 130, so these cases are decided by the link check
  // and not by the depth check.
  const std::string deep = [] {
    std::string d;
    for (int i = 0; i < 120; ++i) d += "d/";
    return d;
  }();
  const std::string climb = [] {
    std::string c;
    for (int i = 0; i < 120; ++i) c += "../";
    return c;
  }();
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
    const char* refusal;  // nullptr: unpacked
  };
  // Order matters in the second row. When deep/t is checked first, s does not exist, so "s/.."
  // just cancels out and passes. Once deep/s leads to the top, the same target climbs one further,
  // and only the second pass over all links sees it. In the half way row, the fast walk over
  // d/d/up fails because up is a link, so those parts are walked singly and the link is followed.
  const Case cases[] = {
      {"through a link to the top", {{"deep/s", "..", link}, {"deep/t", "s/..", link}}, "leads outside"},
      {"the same, the outer link first", {{"deep/t", "s/..", link}, {"deep/s", "..", link}}, "leads outside"},
      {"dangling, past a link to the top", {{"deep/s", "..", link}, {"deep/u", "s/../nowhere", link}}, "leads outside"},
      {"a chain of three",
       {{"a/b/up", "..", link}, {"a/b/c/up", "../up/..", link}, {"x/y", "../a/b/c/up/..", link}},
       "leads outside"},
      {"a loop", {{"l1", "l2", link}, {"l2", "l1", link}}, "passes through more than 40 links"},
      {"a chain that stays inside",
       {{"amd64/real.ppd", "ppd"}, {"x/l1", "../amd64", link}, {"y/l2", "../x/l1/real.ppd", link}},
       nullptr},
      {"a link to the top itself", {{"deep/s", "..", link}, {"deep/t", "s", link}}, nullptr},
      // Deep folders are walked many parts at a time: the walk still sees a
      // link on the way and the top of the folder.
      {"deep, climbing to the top", {{"top.ppd", "ppd"}, {deep + "l", climb + "top.ppd", link}}, nullptr},
      {"deep, climbing one past the top", {{deep + "l", climb + "../top.ppd", link}}, "leads outside"},
      {"deep, through a link half way",
       {{"d/d/up", "../..", link}, {deep + "l", climb + "d/d/up/../x", link}},
       "leads outside"},
      {"deep links side by side",
       {{deep + "real.ppd", "ppd"}, {deep + "a", "real.ppd", link}, {deep + "b", "a", link}, {deep + "c", "b", link}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    fs::path archive = fs::path(work.Path()) / "links.zip";
    WriteRawZip(archive, c.entries);
    fs::path dest = fs::path(work.Path()) / "out" / "inner";
    fs::create_directories(dest);
    auto err = ExtractZip(archive, dest);
    if (c.refusal) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.refusal), std::string::npos) << err.Text();
      EXPECT_TRUE(IsEmptyDir(dest)) << "nothing is left to be installed from";
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

// The links' steps have one budget per archive: an archive that spends it is
// refused as too complex, quickly, not as leading outside; one entry far too
// deep is refused before anything is written below it.
TEST_F(DriversTest, ArchivesTooComplexOrTooDeepAreRefusedForThat) {
  const uint32_t link = S_IFLNK | 0777;
  // Each of many links follows a chain to a target that goes down and up a
  // folder 800 times: some 1600 steps a link.
  std::string zigzag;
  // Single names alternate with "..", so the resolver never finds two parts alike to take in one
  // call, and each part costs a step. The finished target has 4010 characters, still under the
  // system's limit of 4096.
  for (int i = 0; i < 800; ++i) zigzag += "a/../";
  std::vector<RawEntry> chain{{"a/real.ppd", "ppd"}, {"c0", zigzag + "a/real.ppd", link}};
  // From an x link down to c0 is 39 links, within the 40 allowed, so the refusal comes from the
  // budget and not from the loop check.
  for (int i = 1; i < 38; ++i) chain.push_back({"c" + std::to_string(i), "c" + std::to_string(i - 1), link});
  // At some 1640 steps each, 700 links would need over a million steps against a budget of 250000.
  for (int i = 0; i < 700; ++i) chain.push_back({"x" + std::to_string(i), "c37", link});
  // A chain of 39 links whose targets fill the system's length limit with
  // parts that name nothing new, and 2000 links to its head: some 80000 parts
  // to read a link, two steps a link without them.
  auto padded = [&](std::string fill, const std::string& pad) {
    while (fill.size() + pad.size() + 8 < 4096) fill += pad;
    // Eight characters are kept free for "real.ppd", the longest name appended, so a target stays
    // below 4096. The slash padding starts from "." because a target that begins with a slash
    // would be absolute and refused as leading outside.
    std::vector<RawEntry> e{{"real.ppd", "ppd"}, {"p0", fill + "real.ppd", link}};
    // These 39 links and one x link make exactly the 40 that may be followed, so a chain this long
    // is not itself a reason to refuse.
    for (int i = 1; i < 39; ++i) e.push_back({"p" + std::to_string(i), fill + "p" + std::to_string(i - 1), link});
    for (int i = 0; i < 2000; ++i) e.push_back({"x" + std::to_string(i), "p38", link});
    return e;
  };
  std::string tooDeep;
  for (int i = 0; i < 131; ++i) tooDeep += "a/";
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
    const char* refusal;
  };
  const Case cases[] = {
      {"a chain past the budget", chain, "the archive is too complex"},
      {"a chain padded with ./", padded("", "./"), "the archive is too complex"},
      {"a chain padded with slashes", padded(".", "/"), "the archive is too complex"},
      {"a chain padded with .//./", padded("", ".//./"), "the archive is too complex"},
      {"131 folders deep", {{"first.ppd", "ppd"}, {tooDeep + "x.ppd", "ppd"}}, "lies more than 130 folders deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    fs::path archive = fs::path(work.Path()) / "complex.zip";
    WriteRawZip(archive, c.entries);
    fs::path dest = fs::path(work.Path()) / "out";
    fs::create_directories(dest);
    auto err = ExtractZip(archive, dest);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.refusal), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("leads outside"), std::string::npos) << err.Text();
    EXPECT_TRUE(IsEmptyDir(dest));
  }
}

// Sizes and offsets the records declare are claims about a file of a few
// hundred bytes: they are refused before anything of that size is allocated.
TEST_F(DriversTest, DeclaredPlacesOutsideTheArchiveAreRefused) {
  const std::string sound = RawZip({{"ztglobal.inf", "[Version]\n"}});
  // A 30-byte local header, a 12-byte name and 10 bytes of content put the directory at 52; its
  // one record is 46 bytes and the name, 58 in all.
  const uint64_t cdOffset = 30 + 12 + 10, cdSize = 46 + 12;
  // The largest 64-bit value, used to make offset plus size overflow: wrap - 3 GiB + 20 plus 3 GiB
  // comes out as 19, which a check on the bare sum would accept as inside the file.
  const uint64_t wrap = ~uint64_t{0};
  struct Case {
    const char* name;
    std::string zip;
    const char* want;  // nullptr: unpacks
  };
  // The first row must unpack, which shows that the refusals below come from the changed numbers
  // and not from the Zip64 records as such.
  const Case cases[] = {
      {"Zip64, as it should be", WithZip64End(sound, 1, cdSize, cdOffset), nullptr},
      {"1.5 GiB directory", WithZip64End(sound, 1, uint64_t{3} << 29, cdOffset), "central directory"},
      {"3 GiB directory, offset wrapping round",
       WithZip64End(sound, 1, uint64_t{3} << 30, wrap - (uint64_t{3} << 30) + 20), "central directory"},
      {"1 TiB directory, offset wrapping round",
       WithZip64End(sound, 1, uint64_t{1} << 40, wrap - (uint64_t{1} << 40) + 1), "central directory"},
      {"Zip64 record past the end", WithZip64End(sound, 1, cdSize, cdOffset, uint64_t{1} << 40), "Zip64 end record"},
      {"Zip64 record wrapping round", WithZip64End(sound, 1, cdSize, cdOffset, wrap - 10), "Zip64 end record"},
      {"more entries than the directory holds", WithZip64End(sound, uint64_t{1} << 40, cdSize, cdOffset),
       "entries declared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    fs::path archive = fs::path(work.Path()) / "zip64.zip";
    writeFile(archive, c.zip);
    // The sound archive has 110 bytes before its end record, and the Zip64 record, locator and end
    // record add 56, 20 and 22: 208 bytes in all.
    EXPECT_LT(fs::file_size(archive), 256u);
    fs::path dest = fs::path(work.Path()) / "out";
    fs::create_directories(dest);
    auto err = ExtractZip(archive, dest);
    if (!c.want) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(readFile(dest / "ztglobal.inf"), "[Version]\n");
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
      EXPECT_TRUE(IsEmptyDir(dest));
    }
  }
  // A directory entry whose local header lies past the directory.
  std::string moved = sound;
  // Byte 42 of a directory record is the low byte of the local header's offset. The directory ends
  // at 110, so 0x70, which is 112, points beyond it.
  moved[cdOffset + 42] = static_cast<char>(0x70);
  TempDir work;
  fs::path archive = fs::path(work.Path()) / "moved.zip";
  writeFile(archive, moved);
  // The destination already holds the archive itself, so only the error is checked here, not that
  // the folder is empty.
  auto err = ExtractZip(archive, work.Path());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("declares a place outside"), std::string::npos) << err.Text();
}

TEST_F(DriversTest, ArchivesOverTheLimitsFailAndLeaveNothing) {
  // The depth limit is not named and keeps its default of 130.
  const ExtractLimits small{.maxEntryBytes = 1 << 20, .maxTotalBytes = 3 << 20, .maxEntries = 8};
  const std::string mib(1 << 20, 'z');
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
    ExtractLimits limits;
    const char* want;
  };
  // The lying entry passes the check of its declared 1000 bytes and fails only while being
  // written. In the total row three files of 1 MiB fill the 3 MiB exactly, and the one byte of d
  // goes over. The nine entries share a name, so entries are counted, not the files they leave.
  const Case cases[] = {
      // 16 MiB of zeros in some KiB.
      {"zip bomb", {{"bomb.bin", std::string(16 << 20, '\0'), S_IFREG | 0644, true}}, small, "larger than"},
      // The same, and the size written down says 1000 bytes.
      {"lying zip bomb",
       {{"bomb.bin", std::string(16 << 20, '\0'), S_IFREG | 0644, true, 1000}},
       small,
       "zip: write bomb.bin"},
      // The disk writer would size the file to what the entry declares.
      {"declared 4 GiB", {{"sparse.bin", "tiny", S_IFREG | 0644, false, 0xfffffffe}}, ExtractLimits{}, "larger than"},
      {"total", {{"a", mib}, {"b", mib}, {"c", mib}, {"d", "x"}}, small, "unpacks to more than"},
      {"entries", std::vector<RawEntry>(9, RawEntry{"same.txt", "x"}), small, "more than 8 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    fs::path archive = fs::path(work.Path()) / "big.zip";
    WriteRawZip(archive, c.entries);
    // The archives stay under 4 MiB, so the refusals rest on what the entries declare or unpack
    // to, not on the size of the archive file.
    EXPECT_LT(fs::file_size(archive), 1u << 22);
    fs::path dest = fs::path(work.Path()) / "out";
    fs::create_directories(dest);
    auto err = ExtractZipWithin(archive, dest, c.limits);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_TRUE(IsEmptyDir(dest));
  }
  // Within the limits the same kinds of archive unpack.
  TempDir work;
  fs::path archive = fs::path(work.Path()) / "fits.zip";
  // Two files of exactly 1 MiB show that the entry limit is inclusive; with c the total is 2 MiB
  // and one byte, under the 3 MiB allowed.
  WriteRawZip(archive, {{"a", mib}, {"b", mib, S_IFREG | 0644, true}, {"c", "x"}});
  fs::path dest = fs::path(work.Path()) / "out";
  fs::create_directories(dest);
  ASSERT_FALSE(ExtractZipWithin(archive, dest, small));
  // The deflated entry must come out at its full size, not at its size in the archive.
  EXPECT_EQ(fs::file_size(dest / "b"), 1u << 20);
}

TEST_F(DriversTest, NotAZipFails) {
  std::string archive = data_.Join("plain.zip");
  writeFile(archive, "this is not a zip archive");
  TempDir dest;
  // An error converts to true, so both a file of the wrong format and a path with no file must
  // report one.
  EXPECT_TRUE(ExtractZip(archive, dest.Path()));
  EXPECT_TRUE(ExtractZip(data_.Join("missing.zip"), dest.Path()));
}

}  // namespace
}  // namespace client::drivers
