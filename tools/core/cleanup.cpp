/*
 * Records the paths of outputs not yet in place in fixed arrays of atomic pointers, so the handler
 * installed by install_output_cleanup can remove them without allocating or locking. Registration
 * claims a slot by compare-and-swap and returns its index plus one; unregistering clears it. On
 * SIGINT, SIGTERM or SIGHUP, the handler unlinks the temporary files, empties and removes the
 * partial directories, and re-raises the signal with its default action. commit_point blocks those
 * signals for good, first letting any pending one end the run.
 */
#include "core/cleanup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace cli {
namespace {

// Named temporary files that exist right now, for the signal handler: fixed
// slots of plain pointers, since a handler may not allocate or lock.
std::array<std::atomic<const char*>, 8192> g_temporaries{};
// Directories being filled with a set of files (OutputDirectory), emptied
// and removed on an interrupt.
std::array<std::atomic<const char*>, 16> g_partial_directories{};

}  // namespace

// Takes the first free slot; slot 0 gives 1, so a returned 0 means every slot was full.
std::size_t register_temporary(const char* path) {
  for (std::size_t i = 0; i < g_temporaries.size(); ++i) {
    const char* expected = nullptr;
    if (g_temporaries[i].compare_exchange_strong(expected, path)) return i + 1;
  }
  return 0;  // not cleaned up on an interrupt; everything else still holds
}

void unregister_temporary(std::size_t& slot) {
  // The path is no longer read by the handler once its pointer is null; the caller's slot is reset
  // so a second call does nothing.
  if (slot != 0) g_temporaries[slot - 1].store(nullptr);
  slot = 0;
}

std::size_t register_partial(const char* path) {
  for (std::size_t i = 0; i < g_partial_directories.size(); ++i) {
    const char* expected = nullptr;
    if (g_partial_directories[i].compare_exchange_strong(expected, path)) return i + 1;
  }
  return 0;
}

void unregister_partial(std::size_t& slot) {
  if (slot != 0) g_partial_directories[slot - 1].store(nullptr);
  slot = 0;
}

void remove_directory_of_files(const char* path) noexcept {
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // getdents64 fills the buffer with variable-length records. Entry mirrors their layout, and
    // length is the size of the whole record, used to step to the next one.
    alignas(8) char buffer[4096];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        struct Entry {
          std::uint64_t inode;
          std::int64_t offset;
          unsigned short length;
          unsigned char type;
          char name[1];
        };
        const auto* e = reinterpret_cast<const Entry*>(buffer + at);
        // "." and ".." are skipped; any other name is unlinked.
        const bool dots = e->name[0] == '.' && (e->name[1] == 0 || (e->name[1] == '.' && e->name[2] == 0));
        // A flag of 0 unlinks only non-directories, so a subdirectory stays and the rmdir below
        // then fails.
        if (!dots) ::unlinkat(dir, e->name, 0);
        at += e->length;
      }
    }
    ::close(dir);
  }
  ::rmdir(path);
}

namespace {

// Resetting to SIG_DFL and raising again makes the process end by the signal itself, so its status
// still shows the signal after cleanup.
extern "C" void remove_temporaries(int signal_number) {
  remove_temporary_files();
  for (auto& slot : g_partial_directories) {
    if (const char* path = slot.load()) remove_directory_of_files(path);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

void commit_point() {
  sigset_t set, pending;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  // If the pending set cannot be read, the signals simply stay blocked.
  if (::sigpending(&pending) != 0) return;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    // Unblocking with a signal pending delivers it at once to remove_temporaries, which re-raises
    // it and ends the process.
    if (sigismember(&pending, s)) ::sigprocmask(SIG_UNBLOCK, &set, nullptr);  // delivered now; does not return
  }
}

void remove_temporary_files() noexcept {
  for (auto& slot : g_temporaries) {
    if (const char* path = slot.load()) ::unlink(path);
  }
}

void install_output_cleanup() {
  struct sigaction action {};
  action.sa_handler = remove_temporaries;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace cli
