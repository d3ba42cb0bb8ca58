// The library's threads and its progress reports.

#include <vorn_package/jobs.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <kj/exception.h>

#include "base/parallel.hpp"

namespace vorn_package {
namespace {

std::atomic<unsigned> g_jobs{0};

std::mutex g_progress_mutex;
std::shared_ptr<const ProgressSink> g_progress;  // guarded by g_progress_mutex
std::atomic<bool> g_has_progress{false};

unsigned cores() noexcept {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs run(worker) on `workers` threads, the calling one as worker 0, and
// returns when all have ended. Where no more threads are to be had, those
// started share the work.
template <class Run>
void on_workers(unsigned workers, Run& run) {
  std::vector<std::jthread> threads;
  threads.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(run, w);
    } catch (const std::system_error&) {
      break;
    }
  }
  run(0);
}

// The failure being handled, in a form that may end on another thread.
// Cap'n Proto's exceptions belong to the thread that threw them (each is
// kept in that thread's own list while it lives, and one ended elsewhere
// aborts the process), so a plain copy of one travels instead: the same
// kind, description, file and line.
std::exception_ptr portable_failure() noexcept {
  try {
    throw;
  } catch (const kj::Exception& e) {
    return std::make_exception_ptr(kj::Exception(e));
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

void set_jobs(unsigned jobs) noexcept { g_jobs.store(jobs, std::memory_order_relaxed); }

unsigned jobs() noexcept {
  const unsigned set = g_jobs.load(std::memory_order_relaxed);
  return set != 0 ? set : cores();
}

unsigned workers_for(std::size_t n) noexcept { return static_cast<unsigned>(std::clamp<std::size_t>(n, 1, jobs())); }

void set_progress_sink(ProgressSink sink) {
  auto held = sink ? std::make_shared<const ProgressSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(g_progress_mutex);
  g_progress = std::move(held);
  g_has_progress.store(g_progress != nullptr, std::memory_order_release);
}

namespace detail {

void report_progress(std::string_view task, std::uint64_t done, std::uint64_t total) noexcept {
  if (task.empty() || !g_has_progress.load(std::memory_order_acquire)) return;
  std::shared_ptr<const ProgressSink> sink;
  {
    std::lock_guard lock(g_progress_mutex);
    sink = g_progress;
  }
  if (!sink) return;
  try {
    (*sink)(Progress{task, done, total});
  } catch (...) {
    // Progress is shown, never part of the answer.
  }
}


void run_chunks(std::string_view task, std::size_t n,
                const std::function<void(std::size_t begin, std::size_t end, unsigned worker)>& work) {
  const unsigned workers = workers_for(n);
  // Small chunks keep the threads busy to the end and the progress moving;
  // a chunk is still many samples' work.
  const std::size_t chunk = std::max<std::size_t>(1, n / (std::size_t{workers} * 64));
  report_progress(task, 0, n);

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> stop{false};
  std::mutex failure_mutex;
  std::size_t failed_at = SIZE_MAX;  // guarded by failure_mutex
  std::exception_ptr failure;

  auto run = [&](unsigned worker) {
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
      if (begin >= n) break;
      const std::size_t end = std::min(n, begin + chunk);
      try {
        work(begin, end, worker);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (begin < failed_at) {
          failed_at = begin;
          failure = portable_failure();
        }
        stop.store(true, std::memory_order_relaxed);
      }
      const std::size_t finished = done.fetch_add(end - begin, std::memory_order_relaxed) + (end - begin);
      if (worker == 0) report_progress(task, finished, n);
    }
  };

  on_workers(workers, run);
  if (failure) std::rethrow_exception(failure);
  report_progress(task, n, n);
}

}  // namespace detail

void run_in_order(std::string_view task, std::size_t n, const std::function<void(std::size_t, unsigned)>& make,
                  const std::function<void(std::size_t, unsigned)>& then) {
  const unsigned workers = workers_for(n);
  detail::report_progress(task, 0, n);
  std::mutex mutex;
  std::condition_variable turn_changed;
  std::size_t next = 0;             // the next index to make
  std::size_t turn = 0;             // the index whose then() runs next
  std::size_t limit = n;            // no index from here on runs
  std::size_t failed_at = SIZE_MAX;  // the failure kept
  std::exception_ptr failure;

  auto fail = [&](std::size_t index) {  // with the mutex held
    limit = std::min(limit, index);
    if (index < failed_at) {
      failed_at = index;
      failure = portable_failure();
    }
    turn_changed.notify_all();
  };
  // f(index, worker) without the lock; whether it returned.
  auto attempt = [&](std::unique_lock<std::mutex>& lock, const auto& f, std::size_t index, unsigned worker) {
    lock.unlock();
    try {
      f(index, worker);
    } catch (...) {
      lock.lock();
      fail(index);
      return false;
    }
    lock.lock();
    return true;
  };
  auto run = [&](unsigned worker) {
    std::unique_lock lock(mutex);
    while (next < limit) {
      const std::size_t index = next++;
      if (!attempt(lock, make, index, worker)) continue;
      turn_changed.wait(lock, [&] { return turn == index || index >= limit; });
      if (index >= limit) continue;
      if (attempt(lock, then, index, worker)) {
        turn = index + 1;
        turn_changed.notify_all();
      }
      if (worker == 0) {
        const std::size_t done = turn;
        lock.unlock();
        detail::report_progress(task, done, n);
        lock.lock();
      }
    }
  };

  on_workers(workers, run);
  if (failure) std::rethrow_exception(failure);
  detail::report_progress(task, n, n);
}

}  // namespace vorn_package
