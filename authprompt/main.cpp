// authprompt: shows one address in a top-most window with a browser control.
#include <signal.h>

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

  authprompt::Dialog dialog(authprompt::standin::NewWebKitToolkit(), flags, authprompt::ExitProcess);
  dialog.initWindow();

  signals.Close();
  return 0;
}
