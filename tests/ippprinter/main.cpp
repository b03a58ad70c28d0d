// The test printer: serves the IPP printer service on loopback and writes each document to a file.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "kit/base/flag.hpp"
#include "tests/ippprinter/fileprintsys.hpp"

int main(int argc, char** argv) {
  kit::flag::FlagSet flags("ipp-test-printer", kit::flag::ErrorHandling::ExitOnError);
  int* port = flags.Int("port", 0, "port to listen on (0 takes a free port)");
  std::string* out = flags.String("out", "", "folder for the documents (none: dropped)");
  std::string* portFile = flags.String("portfile", "", "file to write the port into once listening");
  flags.Parse(std::vector<std::string>(argv + 1, argv + argc));

  // The signals that end the printer are taken by sigwait below, not by handlers.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tests::ippprinter::TestPrinter printer(*out, *port);
  if (kit::Error err = printer.Listen()) {
    std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
    return 1;
  }
  if (!portFile->empty()) {
    std::string tmp = *portFile + ".tmp";
    std::ofstream(tmp) << printer.Port() << "\n";
    std::rename(tmp.c_str(), portFile->c_str());
  }
  std::printf("listening on 127.0.0.1:%d\n", printer.Port());
  std::fflush(stdout);

  std::jthread serving([&] { printer.Serve(); });
  int sig = 0;
  sigwait(&stop, &sig);
  printer.Shutdown(std::chrono::seconds(5));
  serving.join();
  for (const auto& d : printer.Backend().Documents())
    std::printf("document job=%d bytes=%lld path=%s\n", d.ippJobID, static_cast<long long>(d.bytes), d.path.c_str());
  return 0;
}
