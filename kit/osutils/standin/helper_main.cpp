// Test helper started in a session: writes what it sees to the report file
// named by argv[1], then waits until the FIFO named by argv[2] is opened and
// closed by the test, and exits.
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string report = argv[1];
  const std::string tmp = report + ".tmp";
  // Descriptors beyond the standard three that reached us, before we open any.
  std::string fds;
  for (int fd = 3; fd < 64; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) fds += "fd=" + std::to_string(fd) + "\n";
  }
  {
    std::ofstream out(tmp);
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
    out << "pid=" << getpid() << "\nppid=" << getppid() << "\nsid=" << getsid(0) << "\nuid=" << getuid()
        << "\ncwd=" << cwd << "\nargc=" << argc << "\n";
    gid_t groups[256];
    int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i) out << "group=" << groups[i] << "\n";
    out << "gid=" << getgid() << "\ngroups=";
    for (int i = 0; i < n; ++i) out << (i ? "," : "") << groups[i];
    out << "\n";
    for (int i = 3; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    for (char** e = environ; *e; ++e) out << "env:" << *e << "\n";
    out << fds;
  }
  if (std::rename(tmp.c_str(), report.c_str()) != 0) return 3;
  int release = open(argv[2], O_RDONLY);
  if (release < 0) return 4;
  char c;
  while (read(release, &c, 1) > 0) {
  }
  return 0;
}
