#include "core/progress.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <vorn_package/jobs.hpp>

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// A command this short shows nothing; the line is redrawn at most this often.
constexpr auto kQuietFor = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

struct Shown {
  std::mutex mutex;
  bool enabled = false;
  Clock::time_point command_started;
  std::string task;  // of the step reported last
  Clock::time_point task_started;
  Clock::time_point drawn_at;
  bool line = false;  // a line is on the terminal
  // Only the command's own thread is shown: a step that runs beside it (the
  // page's pictures, say) would take turns with it on the one line, and
  // neither would ever show its time left.
  std::thread::id command_thread;
};

Shown& shown() {
  static Shown s;
  return s;
}

std::string duration(double seconds) {
  if (seconds < 60) return fmt::format("{:.0f} s", seconds < 1 ? 1.0 : seconds);
  const auto s = static_cast<long long>(seconds + 0.5);
  if (s < 3600) return fmt::format("{} min {:02} s", s / 60, s % 60);
  return fmt::format("{} h {:02} min", s / 3600, s / 60 % 60);
}

void clear_locked(Shown& s) {
  if (!s.line) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  s.line = false;
}

}  // namespace

void show_progress(bool quiet) {
  Shown& s = shown();
  {
    std::lock_guard lock(s.mutex);
    s.command_started = Clock::now();
    s.command_thread = std::this_thread::get_id();
    s.enabled = !quiet && ::isatty(STDERR_FILENO) == 1;
    if (!s.enabled) return;
  }
  vorn_package::set_progress_sink(
      [](const vorn_package::Progress& p) { progress(p.task, p.done, p.total); });
}

void progress(std::string_view task, std::uint64_t done, std::uint64_t total) {
  Shown& s = shown();
  std::lock_guard lock(s.mutex);
  if (!s.enabled || std::this_thread::get_id() != s.command_thread) return;
  const Clock::time_point now = Clock::now();
  if (task != s.task) {
    s.task = task;
    s.task_started = now;
    s.drawn_at = {};
  }
  if (done >= total) {
    clear_locked(s);
    s.task.clear();
    return;
  }
  if (now - s.command_started < kQuietFor || now - s.drawn_at < kRedrawEvery) return;
  s.drawn_at = now;
  const double percent = total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0.0;
  std::string line = fmt::format("vorn-package: {}: {:.0f}% ({} of {} tiles)", task, percent, done, total);
  const std::chrono::duration<double> spent = now - s.task_started;
  // The time left once a few percent are behind, at the pace so far.
  if (done > 0 && percent >= 2 && spent.count() > 0.2) {
    line += fmt::format(", about {} left",
                        duration(spent.count() * static_cast<double>(total - done) / static_cast<double>(done)));
  }
  fmt::print(stderr, "\r{}\033[K", line);
  std::fflush(stderr);
  s.line = true;
}

void clear_progress() {
  Shown& s = shown();
  std::lock_guard lock(s.mutex);
  clear_locked(s);
}

}  // namespace cli
