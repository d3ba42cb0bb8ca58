/*
 * Keeps a fixed table of watched memory ranges and a SIGBUS handler. When a read faults inside a
 * watched range, the handler maps a page of zeros over the faulting page and marks that slot, so
 * the read resumes instead of ending the process. watch_mapping claims a slot and publishes its
 * range last, and unwatch_mapping withdraws the range before freeing the slot. Readers call
 * mapping_faulted or mapping_changed_at afterwards to learn whether what they read may differ from
 * the file. Faults outside every watched range go to the handler that install_fault_guard
 * replaced.
 */
#include "base/fault_guard.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include <vorn_package/mapped_file.hpp>

namespace vorn_package {
namespace detail {
namespace {

// A slot is claimed by one mapping; the handler looks at it while `begin`
// is set, which is stored after the size.
struct Slot {
  std::atomic<bool> claimed{false};
  std::atomic<const std::uint8_t*> begin{nullptr};
  std::atomic<std::size_t> size{0};
  std::atomic<bool> faulted{false};
  std::atomic<int> fd{-1};
  std::atomic<std::int64_t> mtime_ns{0};
};
// Handles are the index plus one, so 0 can mean that no slot was free.
std::array<Slot, 1024> g_slots;
std::atomic<std::uint64_t> g_unattributed{0};
struct sigaction g_previous {};

extern "C" void absorb(int signal_number, siginfo_t* info, void* context) {
  const auto* address = static_cast<const std::uint8_t*>(info->si_addr);
  for (Slot& s : g_slots) {
    const std::uint8_t* begin = s.begin.load(std::memory_order_acquire);
    // The acquire load pairs with the release store of begin, so once begin is non-null its size
    // is already visible.
    if (begin == nullptr || address < begin || address >= begin + s.size.load()) continue;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds down to the page start: with 4096-byte pages, address 0x12345 becomes 0x12000.
    void* at = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
    // Zeros over the lost page; the faulting read is retried on them.
    if (::mmap(at, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
    s.faulted.store(true);
    return;
  }
  // Not one of ours: whoever handled SIGBUS before handles it.
  if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal_number, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(signal_number);
  } else {
    ::signal(signal_number, SIG_DFL);  // the fault repeats and ends the process as it would have
  }
}

}  // namespace

std::size_t watch_mapping(std::span<const std::uint8_t> bytes, int fd, std::int64_t mtime_ns) noexcept {
  if (bytes.empty()) return 0;
  for (std::size_t i = 0; i < g_slots.size(); ++i) {
    // The exchange claims the slot atomically, so two threads never take the same one.
    if (g_slots[i].claimed.exchange(true)) continue;
    Slot& s = g_slots[i];
    s.faulted.store(false);
    s.size.store(bytes.size());
    s.fd.store(fd);
    s.mtime_ns.store(mtime_ns);
    // Stored last with release, so the handler never matches a range whose size is stale.
    s.begin.store(bytes.data(), std::memory_order_release);
    return i + 1;
  }
  return 0;
}

void unwatch_mapping(std::size_t slot) noexcept {
  if (slot == 0) return;
  // The range is withdrawn before the slot is freed, so a new claimer never shares a live range.
  g_slots[slot - 1].begin.store(nullptr, std::memory_order_release);
  g_slots[slot - 1].claimed.store(false);
}

bool mapping_faulted(std::size_t slot) noexcept { return slot != 0 && g_slots[slot - 1].faulted.load(); }

namespace {

Slot* slot_at(const void* at) noexcept {
  const auto* address = static_cast<const std::uint8_t*>(at);
  for (Slot& s : g_slots) {
    const std::uint8_t* begin = s.begin.load(std::memory_order_acquire);
    if (begin != nullptr && address >= begin && address < begin + s.size.load()) return &s;
  }
  return nullptr;
}

}  // namespace

void note_changed_bytes(const void* at) noexcept {
  if (Slot* s = slot_at(at)) {
    s->faulted.store(true);
  } else {
    g_unattributed.fetch_add(1);
  }
}

bool file_changed(int fd, std::size_t mapped_size, std::int64_t mtime_ns) noexcept {
  struct stat st {};
  // A failed fstat or a file now shorter than the mapping counts as changed.
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < mapped_size) return true;
  // Compares in nanoseconds: tv_sec 2 and tv_nsec 5 give 2000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec != mtime_ns;
}

bool mapping_changed_at(const void* at) noexcept {
  const Slot* s = slot_at(at);
  if (s == nullptr) return false;
  const int fd = s->fd.load();
  return s->faulted.load() || (fd >= 0 && file_changed(fd, s->size.load(), s->mtime_ns.load()));
}

std::uint64_t unattributed_changes() noexcept { return g_unattributed.load(); }

}  // namespace detail

void install_fault_guard() noexcept {
  static std::mutex installing;
  std::lock_guard lock(installing);
  struct sigaction current {};
  ::sigaction(SIGBUS, nullptr, &current);
  // Skips reinstalling, which would store absorb itself in g_previous and loop on foreign faults.
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == detail::absorb) return;
  struct sigaction action {};
  action.sa_sigaction = detail::absorb;
  // SA_NODEFER leaves SIGBUS unblocked inside the handler, so a repeat fault after falling back to
  // SIG_DFL still ends the process.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &detail::g_previous);
}

}  // namespace vorn_package

namespace vorn_package {

bool copy_guarded(std::span<const std::uint8_t> from, std::uint8_t* to) noexcept {
  // fd -1 means there is no file to stat, so only a lost page can make the copy fail. Slot 0
  // leaves the copy unguarded and reported as intact.
  const std::size_t slot = detail::watch_mapping(from, -1, 0);
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
  const bool lost = detail::mapping_faulted(slot);
  detail::unwatch_mapping(slot);
  return !lost;
}

}  // namespace vorn_package
