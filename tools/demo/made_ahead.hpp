// Parts of a package source made ahead of the writer, on the library's
// threads. The writer asks for parts 0, 1, 2, ... in order, one at a time,
// and again from 0 for its second pass; while it writes one, the next are
// being made, at most `window` of them waiting at once (and one per thread
// in the making). Each part is a function of its index alone, so the bytes
// written are those of one thread; a part whose making threw throws when
// it is asked for, in its turn. With one thread (--jobs 1) nothing is made
// ahead: each part is made when asked for, on the asking thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <vorn_package/jobs.hpp>

namespace cli {

template <class Part>
class MadeAhead {
 public:
  using Make = std::function<Part(std::size_t index)>;

  MadeAhead(std::size_t count, std::size_t window, Make make)
      : count_(count), window_(window < 1 ? 1 : window), make_(std::move(make)) {}
  MadeAhead(const MadeAhead&) = delete;
  MadeAhead& operator=(const MadeAhead&) = delete;
  ~MadeAhead() { stop(); }

  // Part `index`, from one thread at a time.
  Part operator()(std::size_t index) {
    if (vorn_package::jobs() < 2) return make_(index);
    if (!producer_.joinable() || index != next_) {
      stop();
      start(index);
    }
    Made made;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !ready_.empty(); });
      made = std::move(ready_.front());
      ready_.pop_front();
      ++next_;
    }
    changed_.notify_all();
    if (made.error) std::rethrow_exception(made.error);
    return std::move(*made.part);
  }

 private:
  struct Made {
    std::optional<Part> part;
    std::exception_ptr error;
  };
  struct Cancelled {};

  // Makes parts from `from` on, in a thread of its own that shares the
  // making with the library's threads and hands the parts over in order.
  void start(std::size_t from) {
    cancelled_ = false;
    ready_.clear();
    next_ = from;
    producer_ = std::jthread([this, from] {
      const std::size_t n = count_ > from ? count_ - from : 0;
      std::vector<Made> making(vorn_package::workers_for(n));  // one per worker
      try {
        vorn_package::run_in_order(
            {}, n,
            [&](std::size_t i, unsigned worker) {
              if (cancelled()) throw Cancelled{};
              making[worker] = {};
              try {
                making[worker].part.emplace(make_(from + i));
              } catch (...) {
                making[worker].error = std::current_exception();
              }
            },
            [&](std::size_t, unsigned worker) {
              {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return cancelled_ || ready_.size() < window_; });
                if (cancelled_) throw Cancelled{};
                ready_.push_back(std::move(making[worker]));
              }
              changed_.notify_all();
            });
      } catch (const Cancelled&) {
        // The writer has moved on (or stopped): what is left unmade is not
        // wanted.
      } catch (...) {
        // The threads themselves failed (no memory): the writer meets it
        // in the next part's place instead of waiting for it.
        {
          std::lock_guard lock(mutex_);
          ready_.push_back(Made{std::nullopt, std::current_exception()});
        }
        changed_.notify_all();
      }
    });
  }

  void stop() {
    if (!producer_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    producer_.join();
    ready_.clear();
  }

  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  const std::size_t count_, window_;
  const Make make_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Made> ready_;  // parts next_, next_ + 1, ...: guarded by mutex_
  std::size_t next_ = 0;    // the part the writer asks for next
  bool cancelled_ = false;  // guarded by mutex_
  std::jthread producer_;
};

}  // namespace cli
