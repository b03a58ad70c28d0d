// A stand-in for the sign-in dialog in the launcher's tests. It writes lines
// in the dialog's log format, then acts as its address says:
//   wait      until an interrupt or termination signal (exit code 3)
//   stubborn  ignores both signals until it is killed
//   child     starts a child of its own, then waits like "wait"
//   exit:N    ends at once with code N
// Once its signal handlers are in place it leaves "<pid>.ready" beside its
// program, so that a test closes it only after that.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

// As the dialog does: a signal ends it with code 3.
extern "C" void EndOnSignal(int) { _exit(3); }

int main(int argc, char** argv) {
  std::string url, all;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-url" && i + 1 < argc) url = argv[i + 1];
    all += std::string(i > 1 ? " " : "") + argv[i];
  }
  std::printf("INFO  args %s dialog.cpp:1\n", all.c_str());
  std::printf("\n   \n");
  std::printf(" DEBUG Navigated to URL [ URL=http://127.0.0.1:9166/app?next=%%2Fdone ] dialog.cpp:75\n");
  std::printf("WARN  tagged with a warning\n");
  std::fflush(stdout);

  if (url.rfind("exit:", 0) == 0) return std::atoi(url.c_str() + 5);
  bool stubborn = url == "stubborn";
  // A crash ends the process by its signal, also where a sanitizer has a handler for it.
  signal(SIGSEGV, SIG_DFL);
  signal(SIGINT, stubborn ? SIG_IGN : EndOnSignal);
  signal(SIGTERM, stubborn ? SIG_IGN : EndOnSignal);
  std::ofstream(std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                (std::to_string(getpid()) + ".ready"));
  if (url == "child") {
    pid_t pid;
    char* args[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    posix_spawnp(&pid, "sleep", nullptr, nullptr, args, environ);
    std::printf("INFO  child %d\n", static_cast<int>(pid));
    std::fflush(stdout);
  }
  for (;;) pause();
}
