#include "fault_guard.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace vorn_package::python {
namespace {

// Fixed slots of plain values, for the handler, which may not allocate or
// lock. A slot is claimed by one mapping; the handler looks at it while
// `begin` is set, which is stored after the rest.
struct Slot {
  std::atomic<bool> claimed{false};
  std::atomic<const std::uint8_t*> begin{nullptr};
  std::atomic<std::size_t> size{0};
  std::atomic<bool> changed{false};
  char path[4096] = {};
};
std::array<Slot, 256> g_slots;
std::atomic<std::uint64_t> g_faults{0};
std::atomic<const char*> g_latest{""};
struct sigaction g_previous {};

extern "C" void absorb(int signal_number, siginfo_t* info, void* context) {
  const auto* address = static_cast<const std::uint8_t*>(info->si_addr);
  for (Slot& s : g_slots) {
    const std::uint8_t* begin = s.begin.load(std::memory_order_acquire);
    if (begin == nullptr || address < begin || address >= begin + s.size.load()) continue;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    void* at = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
    // Zeros over the lost page; the faulting read is retried on them.
    if (::mmap(at, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
    s.changed.store(true);
    g_latest.store(s.path);
    g_faults.fetch_add(1);
    return;
  }
  // Not one of ours: whoever handled SIGBUS before handles it.
  if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal_number, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(signal_number);
  } else {
    ::sigaction(signal_number, &g_previous, nullptr);  // the fault repeats and ends the process as it would have
  }
}

std::size_t claim(const std::string& path, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  for (std::size_t i = 0; i < g_slots.size(); ++i) {
    if (g_slots[i].claimed.exchange(true)) continue;
    Slot& s = g_slots[i];
    std::strncpy(s.path, path.c_str(), sizeof s.path - 1);
    s.changed.store(false);
    s.size.store(bytes.size());
    s.begin.store(bytes.data(), std::memory_order_release);
    return i + 1;
  }
  return 0;  // not guarded; everything else still holds
}

void release(std::size_t slot) {
  if (slot == 0) return;
  g_slots[slot - 1].begin.store(nullptr, std::memory_order_release);
  g_slots[slot - 1].claimed.store(false);
}

}  // namespace

std::expected<std::shared_ptr<const MappedFile>, PackageError> map_guarded(const std::filesystem::path& path) {
  // A handler installed after ours (faulthandler, enabled by a test runner
  // or a debugger after the import) would take the fault first and end the
  // process: ours goes back in front, passing on what is not ours.
  install_fault_guard();
  auto file = MappedFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto* owned = new MappedFile(std::move(*file));
  const std::size_t slot = claim(path.string(), owned->bytes());
  return std::shared_ptr<const MappedFile>(owned, [slot](const MappedFile* f) {
    release(slot);
    delete f;
  });
}

std::uint64_t absorbed_faults() { return g_faults.load(); }

const char* latest_changed_file() { return g_latest.load(); }

bool changed(const MappedFile& file) {
  for (const Slot& s : g_slots) {
    if (s.begin.load() == file.bytes().data() && !file.bytes().empty()) return s.changed.load();
  }
  return false;
}

void install_fault_guard() {
  static std::mutex installing;
  std::lock_guard lock(installing);
  struct sigaction current {};
  ::sigaction(SIGBUS, nullptr, &current);
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == absorb) return;
  struct sigaction action {};
  action.sa_sigaction = absorb;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace vorn_package::python
