// nimbra-test-print-server: the loopback print-server fixture as a program of
// its own, for trying the client by hand (make run) and for end-to-end runs.
// It publishes the printers given, keeps every document it receives in a
// folder, and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "kit/base/chan.hpp"
#include "kit/base/flag.hpp"
#include "kit/osutils/signals.hpp"
#include "testing/printserver/printserver.hpp"

int main(int argc, char** argv) {
  auto& cl = kit::flag::CommandLine();
  int* port = cl.Int("port", 9164, "The port to listen on (the client knows its server on 9164)");
  std::string* documents = cl.String("documents", "received", "The folder that keeps the received documents");
  std::string* printers = cl.String("printers",
                                    R"([{"name":"Office","description":"Floor 1","authMode":"standalone-none"},)"
                                    R"({"name":"Secure","description":"Sign-in per job","authMode":"per-job"}])",
                                    "The printer list as JSON");
  kit::flag::Parse(argc, argv);

  std::error_code ec;
  std::filesystem::create_directories(*documents, ec);
  // Made absolute so that the paths printed for received documents can be used from another
  // working directory.
  const std::string folder = std::filesystem::absolute(*documents, ec).string();
  auto server = testing_printserver::PrintServer::Start({.port = *port, .documentsDir = folder});
  if (server.err) {
    std::fprintf(stderr, "print server: %s\n", server.err.Text().c_str());
    return 1;
  }
  // The text goes out as the answer body without being parsed here, so a malformed list reaches
  // the client exactly as typed.
  server.value->SetPrinters(testing_printserver::Ok(*printers, "application/json"));
  std::printf("Print server at %s; received documents land in %s\n", server.value->BaseURL().c_str(), folder.c_str());
  // Output to a pipe is block-buffered, so a script that waits for this line would not see it
  // without the flush.
  std::fflush(stdout);

  kit::Chan<int> signals(4);
  kit::osutils::SignalNotifier notifier(signals, {SIGINT, SIGTERM});
  // Index of the first job not yet printed. With 3 printed and 5 in the list, the next round
  // prints entries 3 and 4.
  size_t reported = 0;
  for (;;) {
    // Serves as both the signal check and the pause between polls: a signal ends the loop, and 200
    // ms without one lets it look for new jobs.
    if (signals.RecvFor(std::chrono::milliseconds(200))) break;
    auto jobs = server.value->Jobs();
    for (; reported < jobs.size(); ++reported) {
      const auto& job = jobs[reported];
      // Null when the job brought no document; it is then reported with 0 bytes and no path.
      const auto* doc = job.Document();
      std::printf("Job for printer %s: %lld bytes%s%s\n", job.printer.c_str(),
                  doc ? static_cast<long long>(doc->size) : 0LL, doc && !doc->savedAs.empty() ? " in " : "",
                  doc ? doc->savedAs.c_str() : "");
      std::fflush(stdout);
    }
  }
  server.value->Stop();
  return 0;
}
