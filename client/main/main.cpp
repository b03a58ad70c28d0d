// nimbra-print-client: the client service, or, started with a link, the hand-off of that link to it.
#include <string>
#include <vector>

#include "client/main/servicemanager.hpp"
#include "client/main/startup.hpp"
#include "kit/base/flag.hpp"
#include "kit/httpserver/server.hpp"
#include "kit/log/log.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace {

auto& commandLine = kit::flag::CommandLine();
std::string* const dataDirFlag =
    commandLine.String("dataDir", "data", "The path to the data folder for the application");
std::string* const urlFlag = commandLine.String("url", "", "The link url");

// The flags given: each argument consumed by the parser that names a flag.
int countFlags(const std::vector<std::string>& args, size_t rest) {
  int n = 0;
  for (size_t i = 0; i + rest < args.size(); ++i) {
    if (args[i].size() > 1 && args[i][0] == '-' && args[i] != "--") ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  kit::httpserver::BoundAllocatorArenas();
  bool* noTimestamps = commandLine.Bool("lognotimestamps", false, "Suppress timestamps from logging.");
  kit::ztlog::RegisterFlags(commandLine);
  kit::flag::Parse(argc, argv);
  client::main::setupLogging(*noTimestamps);

  std::vector<std::string> args(argv + 1, argv + argc);
  const auto& rest = commandLine.Args();
  kit::log::WithFields("args", client::main::RedactArgs(args), "numFlags", countFlags(args, rest.size()), "nonFlagArgs",
                       client::main::RedactArgs(rest))
      .Debug("parsing flag info...");

  if (urlFlag->size() > 1) {
    client::main::handleNewClientLink(*urlFlag);
    client::main::ExitProcess(0);
  }
  client::main::run(*dataDirFlag);
}
