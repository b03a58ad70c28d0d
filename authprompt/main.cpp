// authprompt: shows one address in a top-most window with a browser control.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <thread>

#include "authprompt/dialog.hpp"
#include "authprompt/logging/logging.hpp"
#include "authprompt/standin/webkittoolkit.hpp"
#include "kit/base/chan.hpp"
#include "kit/base/flag.hpp"
#include "kit/log/log.hpp"
#include "kit/osutils/signals.hpp"
#include "kit/ztlog/ztlog.hpp"

namespace {

const authprompt::Flags flags = authprompt::RegisterFlags();
const bool legacyFlags = (kit::ztlog::RegisterFlags(), true);

constexpr int64_t kRollThreshold = 10485760;

}  // namespace

int main(int argc, char** argv) {
  kit::flag::Parse(argc, argv);
  authprompt::logging::InitialiseCustom(*flags.logTimestamps, kRollThreshold);
  if (flags.url->empty()) kit::log::Error("url cannot be empty");

  kit::Chan<int> signals(1);
  kit::osutils::SignalNotifier notifier(signals, {SIGINT, SIGTERM});
  std::jthread waiter([&] { authprompt::exitGracefullyOnInterrupt(signals, authprompt::ExitProcess); });
  // A dialog whose launcher has gone can be closed by nobody, and the
  // launcher's next run opens its own: it ends with its launcher.
  pid_t launcher = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && getppid() != launcher) ::raise(SIGTERM);

  authprompt::Dialog dialog(authprompt::standin::NewWebKitToolkit(), flags, authprompt::ExitProcess);
  dialog.initWindow();

  signals.Close();
  return 0;
}
