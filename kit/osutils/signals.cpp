/*
 * Carries signals from a handler to a queue. OnSignal writes the signal number as one byte into a
 * pipe, and a relay thread reads the bytes and offers each to the queue. The handler finds the
 * pipe through the global wakeFd, since it is given no pointer to the notifier.
 */
#include "kit/osutils/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kit::osutils {
namespace {

std::atomic<int> wakeFd{-1};

extern "C" void OnSignal(int sig) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = wakeFd.load();
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

}  // namespace

SignalNotifier::SignalNotifier(Chan<int>& queue, std::initializer_list<int> signals) : signals_(signals) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  // A full pipe must never block the handler.
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  wakeFd = pipe_[1];
  relay_ = std::jthread([&queue, fd = pipe_[0]] {
    unsigned char b;
    // A zero byte is the destructor's wake-up.
    for (;;) {
      ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || b == 0) return;
      queue.TrySend(b);
    }
  });
  // Handlers go in last, when the pipe and the relay are ready.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals_) ::sigaction(sig, &sa, nullptr);
}

SignalNotifier::~SignalNotifier() {
  for (int sig : signals_) ::signal(sig, SIG_DFL);
  if (pipe_[1] < 0) return;
  wakeFd = -1;
  unsigned char zero = 0;
  (void)!::write(pipe_[1], &zero, 1);
  relay_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace kit::osutils
