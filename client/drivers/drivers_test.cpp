#include "client/drivers/drivers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/deploytest/deploytest.hpp"
#include "testing/logcapture/logcapture.hpp"

namespace client::drivers {
namespace {

namespace fs = std::filesystem;
using testing_deploytest::TempDir;
using testing_deploytest::WriteZip;

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Points the catalogue at a data folder of its own and back at "data" afterwards.
class DriversTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDataDir(data_.Path()); }
  void TearDown() override { SetDataDir("data"); }
  fs::path driversDir() const { return fs::path(data_.Path()) / "drivers"; }
  TempDir data_;
};

TEST(DriverKindTest, ExactNamesOnly) {
  struct Case {
    std::string name;
    Driver kind;
  };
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

  testing_logcapture::LogCapture logs;
  auto generic = Driver("anything").Get();
  EXPECT_EQ(generic.Name, "Generic PostScript Printer");
  EXPECT_EQ(generic.File, "Generic-Postscript-MacOS-Catalina.ppd");
  EXPECT_EQ(generic.Zip.Name, "Generic-Postscript-MacOS-Catalina.zip");
  EXPECT_EQ(generic.Zip.Sha256, "") << "a missing archive leaves the digest empty";
  EXPECT_EQ(logs.Count("Nimbra Auto Import: Hash fileopen error"), 1u);

  // The digest follows the archive's content on every call.
  writeFile(driversDir() / "Zentrel-Global-PostScript-Win.zip", "");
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
  EXPECT_TRUE(fs::exists(fs::path(dest.Path()) / "empty.txt"));
}

TEST_F(DriversTest, RefusesArchivesThatWriteOutsideTheFolder) {
  struct Case {
    std::string entry;
  };
  const Case cases[] = {{"../escaped.txt"}, {"sub/../../escaped.txt"}, {"/tmp/escaped-absolute.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    TempDir work;
    std::string archive = work.Join("evil.zip");
    ASSERT_FALSE(WriteZip(archive, {{c.entry, "owned"}}));
    fs::create_directories(work.Join("out/inner"));
    auto err = ExtractZip(archive, work.Join("out/inner"));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("outside"), std::string::npos) << err.Text();
    EXPECT_FALSE(fs::exists(work.Join("out/escaped.txt")));
    EXPECT_FALSE(fs::exists("/tmp/escaped-absolute.txt"));
  }
}

TEST_F(DriversTest, NotAZipFails) {
  std::string archive = data_.Join("plain.zip");
  writeFile(archive, "this is not a zip archive");
  TempDir dest;
  EXPECT_TRUE(ExtractZip(archive, dest.Path()));
  EXPECT_TRUE(ExtractZip(data_.Join("missing.zip"), dest.Path()));
}

}  // namespace
}  // namespace client::drivers
