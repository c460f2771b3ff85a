/*
 * Runs a function on a fixed time grid on its own thread; Start, Stop and Loop share stop_ under
 * mu_ and signal each other through cv_.
 */
#include "app/periodic.h"

#include <exception>

#include "util/log.h"

namespace tolvane::app {

PeriodicTask::PeriodicTask(std::string name, std::chrono::milliseconds interval, std::function<void()> fn)
    : name_(std::move(name)), interval_(interval), fn_(std::move(fn)) {}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Start() {
  std::lock_guard lock(mu_);
  // A running thread makes Start a no-op; once Stop has joined that thread, Start can launch a
  // fresh one with stop_ reset.
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
}

void PeriodicTask::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joining is skipped when Stop runs on the task's own thread, where join would throw.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PeriodicTask::Loop() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto next = start + interval_;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, next, [this] { return stop_; })) return;
    }
    try {
      fn_();
    } catch (const std::exception& e) {
      log::Printf("%s failed: %s", name_.c_str(), e.what());
    } catch (...) {
      log::Printf("%s failed", name_.c_str());
    }
    // The next beat on the original grid that lies in the future: beats
    // missed while the call ran are dropped.
    auto now = Clock::now();
    // Example: with a 30 s interval and a call that ends 100 s after start, beats is 100/30+1 = 4,
    // so next is at 120 s and the 60 s and 90 s beats are skipped.
    auto beats = (now - start) / interval_ + 1;
    next = start + beats * interval_;
  }
}

}  // namespace tolvane::app
