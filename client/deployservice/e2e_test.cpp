// Deployment runs with the real zt-printer-updater against a private cupsd
// (CUPS_SERVER), started by e2e_test.sh.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/deployservice/fixture_test.hpp"
#include "kit/osutils/process.hpp"

namespace client::deployservice {
namespace {

namespace fs = std::filesystem;

const std::string kOffice = "Office [Floor 1](Nimbra)";
const std::string kPull = "QorvMe Pull [Hall](Nimbra)";

std::string run(const std::string& program, const std::vector<std::string>& args, int64_t* code = nullptr) {
  kit::osutils::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  auto r = kit::osutils::RunProcess(kit::Context::Background(), spec, std::chrono::seconds(30));
  if (code) *code = r.value.exitCode;
  return r.value.output;
}

class RealUpdaterTest : public testrig::Rig {
 protected:
  static inline fs::path base;

  static void SetUpTestSuite() {
    base = fs::temp_directory_path() / ("deploy-e2e-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "bin");
    fs::create_directories(base / "standin");
    fs::create_directories(base / "Windows/System32/Printing_Admin_Scripts/en-US");
    std::ofstream(base / "Windows/System32/Printing_Admin_Scripts/en-US/prncnfg.vbs") << "' printing admin script\n";
    fs::copy_file(UPDATER_BIN, base / "bin/zt-printer-updater");
    fs::copy_file(PORT_TOOL, base / "bin/zt-printer-ports");
    ::setenv("NIMBRA_STANDIN_DIR", (base / "standin").c_str(), 1);
    ::setenv("windir", (base / "Windows").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(base); }

  void SetUp() override {
    const char* cups = std::getenv("CUPS_SERVER");
    if (!cups || !*cups) GTEST_SKIP() << "needs the private cupsd of e2e_test.sh";
    updaterBin = (base / "bin/zt-printer-updater").string();
    Rig::SetUp();
  }

  int64_t exists(const std::string& name) {
    int64_t code = -1;
    run(updaterBin, {"exists", "-n", name}, &code);
    return code;
  }
};

TEST_F(RealUpdaterTest, InstallReplaceRestoreAndDefault) {
  offer({{"Office", "Floor 1", "per-job"}, {"QorvMe Pull", "Hall", "standalone-none"}});
  testing_logcapture::LogCapture logs;
  ASSERT_FALSE(deploy->ExecuteDeployment());
  EXPECT_EQ(exists(kOffice), 2);
  EXPECT_EQ(exists(kPull), 2);
  EXPECT_EQ(logs.Count("DefaultPrinter: has been set"), 1u);
  EXPECT_NE(run("lpstat", {"-d"}).find("system default destination:"), std::string::npos);

  logs.Clear();
  ASSERT_FALSE(deploy->ExecuteDeployment());
  EXPECT_EQ(logs.Count("ExecuteDeployment: printers are up-to-date. no changes needed."), 1u);

  // A changed printer is deleted and installed again.
  offer({{"Office", "Floor 1", "per-printer"}, {"QorvMe Pull", "Hall", "standalone-none"}});
  logs.Clear();
  ASSERT_FALSE(deploy->ExecuteDeployment());
  EXPECT_EQ(logs.Count("ExecuteDeployment: printers successfully deleted"), 1u);
  EXPECT_EQ(exists(kOffice), 2);

  // A queue removed by hand is found missing and restored.
  std::istringstream queues(run("lpstat", {"-e"}));
  for (std::string q; std::getline(queues, q);) {
    if (q.find("QorvMe") != std::string::npos) run("lpadmin", {"-x", q});
  }
  ASSERT_EQ(exists(kPull), 0);
  logs.Clear();
  ASSERT_FALSE(deploy->ExecuteDeployment());
  EXPECT_EQ(logs.Count("ExecuteDeployment: found missing printer(s)"), 1u);
  EXPECT_EQ(exists(kPull), 2);
  EXPECT_EQ(savedNames(), (std::vector<std::string>{kPull, kOffice})) << "installed now first, then the kept entries";
}

}  // namespace
}  // namespace client::deployservice
