// The desktop toolkit's start-up, its loop thread and work handed to it, and
// reference holders for its objects. Every toolkit call of the desktop
// programs runs on the one thread that runs the loop.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <thread>
#include <utility>

#include "kit/base/error.hpp"

namespace kit::gtk {

// Opens the display, once per process: later calls give the first answer.
// Call it on the thread that will run the loop.
Error Init();
// Init's answer without starting anything: an error while Init has not run.
Error Started();

// True on the thread that owns the toolkit's loop.
bool OnLoopThread();
// Runs fn on the loop thread and waits for it; inline when already there.
// A loop must be running (RunLoop or a LoopThread).
void Invoke(std::function<void()> fn);
// Queues fn for the loop thread and returns at once.
void Post(std::function<void()> fn);

// Runs the loop on the calling thread until Quit.
void RunLoop();
// Ends RunLoop; safe from any thread, also before the loop started.
void Quit();

// The loop on a task of its own, for a process whose main thread is busy
// elsewhere (tests). Init runs on that task; InitError tells how it went.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  const Error& InitError() const { return initErr_; }

 private:
  Error initErr_;
  std::jthread thread_;
};

// Owns one reference of a GObject.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller owns.
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The message of a toolkit error, which is then freed.
std::string TakeError(GError* err);

}  // namespace kit::gtk
