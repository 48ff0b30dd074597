// The process-wide worker pool for data-parallel work.
//
// `parallel_for(n, fn)` splits [0, n) into contiguous ranges and runs fn(begin, end) for
// each of them on the pool's threads; the calling thread takes ranges too and returns
// when every range is done. Callers write results by element index, so outputs keep
// input order whatever the scheduling. Several threads may submit work at once.
//
// With an `Interrupt` that can stop the work, the calling thread does not take ranges: it
// waits, running the interrupt's check every Interrupt::kCheckInterval, and once stopped
// no further range starts (ranges under way read `stopped()` themselves to end early).
//
// The pool is created on first use with one thread per processor this process may run
// on (its affinity mask) and is never destroyed. A child process forked while the pool
// exists starts with a fresh, empty pool: the parent's threads do not exist there.
// Work run here must never touch Python objects.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "interrupt.h"

#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace mn::pool {

using RangeFn = std::function<void(size_t begin, size_t end)>;

namespace internal {

inline size_t processors_available() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
#endif
  unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}

// The cap set by set_thread_count, 0 for none; and the default, read from the affinity
// mask on first need (0 until then, and again in a forked child).
inline std::atomic<size_t> g_thread_cap{0};
inline std::atomic<size_t> g_default_threads{0};

struct Job {
  const RangeFn* fn = nullptr;
  size_t n = 0;
  size_t chunk = 1;
  size_t chunks = 0;
  std::atomic<size_t> next_chunk{0};
  const Interrupt* interrupt = nullptr;  // ranges claimed after it stops are skipped
  size_t helpers_wanted = 0;             // pool threads that may join the calling thread
  size_t finished = 0;                   // guarded by the pool mutex
  size_t users = 0;                      // workers holding a pointer to this job; guarded by the pool mutex
  std::exception_ptr error;              // first failure; guarded by the pool mutex
};

class WorkerPool {
 public:
  // Runs fn over `n` elements in ranges of `chunk` on the calling thread and at most
  // `helpers` pool threads, starting threads up to that number if the pool has fewer.
  // With `interrupt`, the calling thread only waits and checks, unless no helper could be
  // had.
  //
  // With `lead`, the calling thread runs it first and takes ranges only afterwards, while
  // the helpers start on the ranges at once.
  void run(size_t n, size_t chunk, size_t helpers, const RangeFn& fn, Interrupt* interrupt = nullptr,
           const std::function<void()>* lead = nullptr) {
    Job job;
    job.fn = &fn;
    job.n = n;
    job.chunk = chunk;
    job.chunks = (n + chunk - 1) / chunk;
    job.helpers_wanted = helpers;
    job.interrupt = interrupt;
    {
      std::lock_guard<std::mutex> lock(mu_);
      try {
        for (; size_ < helpers; ++size_) std::thread([this] { worker_loop(); }).detach();
      } catch (const std::system_error&) {
        // The system refused another thread: make do with those that exist.
        job.helpers_wanted = size_;
      }
      jobs_.push_back(&job);
    }
    work_cv_.notify_all();
    bool caller_waits = interrupt && job.helpers_wanted > 0;
    std::exception_ptr lead_error;
    if (lead) {
      try {
        (*lead)();
      } catch (...) {
        lead_error = std::current_exception();
      }
    }
    if (!caller_waits) run_chunks(job);
    std::unique_lock<std::mutex> lock(mu_);
    auto done = [&] { return job.finished == job.chunks && job.users == 0; };
    if (caller_waits) {
      while (!done_cv_.wait_for(lock, Interrupt::kCheckInterval, done)) {
        // The check may take the interpreter lock: never hold the pool's lock meanwhile.
        lock.unlock();
        interrupt->poll();
        lock.lock();
      }
    }
    remove_job(&job);
    done_cv_.wait(lock, done);
    if (lead_error) std::rethrow_exception(lead_error);
    if (job.error) std::rethrow_exception(job.error);
  }

  std::mutex& mutex() { return mu_; }

 private:
  // Claims and runs ranges of `job` until none is left.
  void run_chunks(Job& job) {
    for (;;) {
      size_t index = job.next_chunk.fetch_add(1, std::memory_order_relaxed);
      if (index >= job.chunks) return;
      size_t begin = index * job.chunk;
      size_t end = std::min(job.n, begin + job.chunk);
      std::exception_ptr error;
      if (!job.interrupt || !job.interrupt->stopped()) {
        try {
          (*job.fn)(begin, end);
        } catch (...) {
          error = std::current_exception();
        }
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (error && !job.error) job.error = error;
      if (++job.finished == job.chunks) done_cv_.notify_all();
    }
  }

  void remove_job(Job* job) {
    auto it = std::find(jobs_.begin(), jobs_.end(), job);
    if (it != jobs_.end()) jobs_.erase(it);
  }

  // The oldest job that still takes helpers; guarded by the pool mutex.
  Job* job_wanting_help() const {
    for (Job* job : jobs_) {
      if (job->users < job->helpers_wanted) return job;
    }
    return nullptr;
  }

  void worker_loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      Job* job = nullptr;
      work_cv_.wait(lock, [&] { return (job = job_wanting_help()) != nullptr; });
      ++job->users;
      lock.unlock();
      run_chunks(*job);
      lock.lock();
      remove_job(job);  // no ranges left to hand out
      if (--job->users == 0) done_cv_.notify_all();
    }
  }

  size_t size_ = 0;  // threads started; guarded by the mutex
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job*> jobs_;
};

inline std::mutex g_create_mu;
inline WorkerPool* g_pool = nullptr;

inline void before_fork() {
  g_create_mu.lock();
  if (g_pool) g_pool->mutex().lock();
}
inline void after_fork_parent() {
  if (g_pool) g_pool->mutex().unlock();
  g_create_mu.unlock();
}
inline void after_fork_child() {
  // The parent's workers were not copied into this process. Abandon the old pool (its
  // threads and locks belong to the parent) and let the next call create a new one. The
  // child may run on other processors than its parent: read its default anew.
  g_pool = nullptr;
  g_default_threads.store(0, std::memory_order_relaxed);
  new (&g_create_mu) std::mutex();
}

// Once per process, before the pool or the default thread count exists.
inline void install_fork_handlers() {
#if !defined(_WIN32)
  static const bool installed = (pthread_atfork(before_fork, after_fork_parent, after_fork_child), true);
  (void)installed;
#endif
}

inline WorkerPool& instance() {
  install_fork_handlers();
  std::lock_guard<std::mutex> lock(g_create_mu);
  if (!g_pool) g_pool = new WorkerPool();
  return *g_pool;
}

}  // namespace internal

// The most threads that set_thread_count accepts: far above any processor count, and far
// below the number of threads that would exhaust a process's resources.
inline constexpr size_t kMaxThreadCount = 1024;

// The number of threads that one call's parallel work uses, the calling thread included.
inline size_t thread_count() {
  size_t cap = internal::g_thread_cap.load(std::memory_order_relaxed);
  if (cap != 0) return cap;
  size_t threads = internal::g_default_threads.load(std::memory_order_relaxed);
  if (threads == 0) {
    internal::install_fork_handlers();
    threads = internal::processors_available();
    internal::g_default_threads.store(threads, std::memory_order_relaxed);
  }
  return threads;
}

// Caps thread_count() at `count` (1 runs all work on the calling thread and starts no
// pool thread), or restores the default with 0. Callers check the range.
inline void set_thread_count(size_t count) { internal::g_thread_cap.store(count, std::memory_order_relaxed); }

// Threads working on one call, for callers that size their pieces of work by it.
inline size_t worker_count() { return thread_count(); }

// Pieces that watched work is cut into when only the calling thread works: enough that
// a check falls due between two of them well within a tenth of a second.
inline constexpr size_t kPiecesOnOneThread = 1024;

// Runs fn over [0, n) in contiguous ranges of at least `min_chunk` elements. Exceptions
// thrown by fn reach the caller after every range has finished. With an `interrupt` that
// can stop the work, the ranges go to the pool's threads, so that the calling thread is
// free to check (with one thread allowed, it works in pieces and checks between them); work
// of at most `min_chunk` elements is
// short by the caller's own measure and runs on the calling thread, unchecked.
// Afterwards, `interrupt.stopped()` tells whether every range ran.
inline void parallel_for(size_t n, size_t min_chunk, const RangeFn& fn, Interrupt& interrupt = no_interrupt()) {
  if (n == 0) return;
  min_chunk = std::max<size_t>(min_chunk, 1);
  size_t workers = thread_count();
  bool watched = interrupt.checks();
  if (n <= min_chunk || (!watched && workers <= 1)) {
    fn(0, n);
    return;
  }
  if (workers <= 1) {
    // One thread: the calling thread does the work itself, in pieces, checking between them.
    size_t piece = std::max(min_chunk, (n + kPiecesOnOneThread - 1) / kPiecesOnOneThread);
    for (size_t begin = 0; begin < n && !interrupt.poll(); begin += piece) fn(begin, std::min(n, begin + piece));
    return;
  }
  // A few ranges per worker balance uneven elements without much hand-over cost.
  size_t chunk = std::max(min_chunk, (n + workers * 4 - 1) / (workers * 4));
  internal::instance().run(n, chunk, watched ? workers : workers - 1, fn, watched ? &interrupt : nullptr);
}

// Runs fn(i, i + 1) for every i in [0, n), each element taken by whichever thread is free
// next. For elements whose costs differ by orders of magnitude (whole source files), where
// a few equal ranges would leave one thread with the expensive ones while the others idle.
// Exceptions thrown by fn reach the caller after every element has finished. With an
// `interrupt` that can stop the work, the elements go to the pool's threads and the calling
// thread checks, as in parallel_for (with one thread allowed, it runs them itself and
// checks between two); afterwards, `interrupt.stopped()` tells whether every element ran.
inline void parallel_for_each(size_t n, const RangeFn& fn, Interrupt& interrupt = no_interrupt()) {
  if (n == 0) return;
  size_t workers = thread_count();
  bool watched = interrupt.checks();
  if (workers <= 1 && watched) {
    for (size_t i = 0; i < n && !interrupt.poll(); ++i) fn(i, i + 1);
    return;
  }
  if (workers <= 1 || (n == 1 && !watched)) {
    fn(0, n);
    return;
  }
  internal::instance().run(n, 1, watched ? workers : workers - 1, fn, watched ? &interrupt : nullptr);
}

// Runs `lead` on the calling thread while up to `helpers` pool threads each run `help`
// once, and returns when all have; with one thread allowed, or no helper wanted, only
// `lead` runs. For work whose threads meet many times (rounds of an iteration), which
// is handed over once instead of once a round. A helper may start late or not at all,
// when the pool's threads are busy with other calls: `lead` must get its work done
// alone if need be, and `help`, which may also run on the calling thread after `lead`
// has returned, must then return at once. Exceptions from either reach the caller after
// both are done.
inline void lead_with_helpers(size_t helpers, const std::function<void()>& lead, const std::function<void()>& help) {
  helpers = std::min(helpers, thread_count() - 1);
  if (helpers == 0) {
    lead();
    return;
  }
  RangeFn each = [&](size_t, size_t) { help(); };
  internal::instance().run(helpers, 1, helpers, each, nullptr, &lead);
}

// Waits a moment in a spinning loop, easing the processor's pipeline and its sibling
// thread.
inline void spin_pause() {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
  _mm_pause();
#elif defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace mn::pool
