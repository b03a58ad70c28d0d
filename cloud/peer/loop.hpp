// EventLoop: the thread on which one peer's callbacks run, one task at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace cloud::peer::internal {

// Tasks run in the order posted. Finish lets the queued tasks run and then
// ends the thread; tasks posted after it are dropped. Safe to destroy from
// one of its own tasks (the thread is then joined by a process-wide reaper).
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when the loop has finished (the task is dropped).
  bool Post(std::function<void()> task);
  void Finish();
  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  // Shared with the thread, which may outlive this object when reaped.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool finishing = false;
  };
  static void Run(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;
  std::jthread thread_;
};

// Joins t, or hands it to the reaper when called on t itself.
void JoinOrReap(std::jthread& t);

// Marks the running code as a handler called on one of the WebRTC stack's
// own threads, for as long as the guard lives. Every signal handler and bus
// handler holds one.
class StackCallback {
 public:
  StackCallback();
  ~StackCallback();
  StackCallback(const StackCallback&) = delete;
  StackCallback& operator=(const StackCallback&) = delete;
  static bool Active();
};

// Runs fn at once, or, inside a StackCallback, on a process-wide thread of
// our own: stopping a pipeline or dropping the last reference to one of its
// objects from one of its own streaming threads frees what that thread runs on.
void OffStack(std::function<void()> fn);

// A shared_ptr whose object is deleted through OffStack.
template <class T, class... Args>
std::shared_ptr<T> MakeOffStack(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* p) { OffStack([p] { delete p; }); });
}

}  // namespace cloud::peer::internal
