// Stopping long native work early when its caller asks (Ctrl-C in the interpreter).
//
// The core never asks Python anything itself. The boundary hands in a check, a plain
// function that says whether the caller wants the work to stop (there: run the pending
// signal handlers, taking the interpreter lock for a moment if the work runs without it).
// Two kinds of code ask:
//   - work on the calling thread calls `poll()` as often as it likes; the check itself runs
//     at most once per kCheckInterval, so a poll costs a clock read;
//   - work on the pool's threads only reads the flag with `stopped()`; the calling thread,
//     which waits for them, runs the check (see pool::parallel_for).
// Once stopped, an interrupt stays stopped, and the work returns without a result.
#pragma once

#include <atomic>
#include <chrono>

namespace mn {

class Interrupt {
 public:
  using Check = bool (*)(void* context);
  // Often enough that Ctrl-C is answered well within a tenth of a second, rarely enough
  // that taking the interpreter lock for the check costs nothing measurable.
  static constexpr std::chrono::milliseconds kCheckInterval{10};

  // An interrupt that never stops anything.
  Interrupt() = default;
  Interrupt(Check check, void* context) : check_(check), context_(context) {}
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Whether anyone can stop the work: without a check, nobody polls for it.
  bool checks() const { return check_ != nullptr; }

  // On the calling thread only: runs the check if it is due; true once stopped.
  bool poll() {
    if (stopped()) return true;
    if (!check_) return false;
    auto now = std::chrono::steady_clock::now();
    if (now < next_check_) return false;
    return check_now(now);
  }

  // On the calling thread only: runs the check whether or not it is due.
  bool check_now() { return stopped() || (check_ && check_now(std::chrono::steady_clock::now())); }

  // From any thread.
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  void stop() { stop_.store(true, std::memory_order_relaxed); }

 private:
  bool check_now(std::chrono::steady_clock::time_point now) {
    next_check_ = now + kCheckInterval;
    if (check_(context_)) stop();
    return stopped();
  }

  Check check_ = nullptr;
  void* context_ = nullptr;
  std::chrono::steady_clock::time_point next_check_{};
  std::atomic<bool> stop_{false};
};

// A stand-in for callers that cannot be interrupted.
inline Interrupt& no_interrupt() {
  static Interrupt never;
  return never;
}

}  // namespace mn
