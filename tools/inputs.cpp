/*
 * Opens the files a command reads by mapping them, and keeps two process-wide records of them: the
 * mapped byte ranges, so that a SIGBUS inside one is reported as the file changing while being
 * read, and each file's device and inode, which is_input answers from. An Input maps its file and
 * holds a guard slot for as long as it lives. OpenPackage and OpenReport pair an Input with a view
 * over its bytes. The open_ functions build these on the heap and note sizes and timings. The
 * slots only take effect once install_input_guard has set the SIGBUS handler.
 */
#include "inputs.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "cli.hpp"
#include "output.hpp"

namespace cli {
namespace {

// The mapped inputs, for the fault handler: fixed slots of plain values,
// since a handler may not allocate or lock. A slot is claimed by one input;
// the handler looks at it while `begin` is set, which is stored after the
// path and size.
struct Mapping {
  // Taken with exchange, so two threads opening inputs at once never get the same slot.
  std::atomic<bool> claimed{false};
  std::atomic<const std::uint8_t*> begin{nullptr};
  std::atomic<std::size_t> size{0};
  std::atomic<const char*> path{nullptr};
};
// With all 64 slots claimed, the next input gets slot 0 and no guard.
std::array<Mapping, 64> g_inputs{};

// Returns the slot index plus one, so 0 can mean no slot. An empty file maps nothing that could
// fault, so it takes none.
std::size_t register_input(const char* path, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  for (std::size_t i = 0; i < g_inputs.size(); ++i) {
    if (g_inputs[i].claimed.exchange(true)) continue;
    g_inputs[i].path.store(path);
    g_inputs[i].size.store(bytes.size());
    // begin is stored last with release ordering, so a handler that loads a non-null begin with
    // acquire also sees this path and size.
    g_inputs[i].begin.store(bytes.data(), std::memory_order_release);
    return i + 1;
  }
  return 0;  // unguarded: a fault on it ends the process as it would anyway
}

void unregister_input(std::size_t slot) {
  if (slot == 0) return;
  // begin is cleared before claimed is released, so the handler stops matching the slot before
  // another input can claim it and rewrite its fields.
  g_inputs[slot - 1].begin.store(nullptr, std::memory_order_release);
  g_inputs[slot - 1].claimed.store(false);
}

// Uses only ::write, which a signal handler may call. A partial write continues from where it
// stopped; an error or a zero-byte write gives up silently.
void write_all(const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

extern "C" void input_fault(int signal_number, siginfo_t* info, void*) {
  const auto* address = static_cast<const std::uint8_t*>(info->si_addr);
  for (const Mapping& m : g_inputs) {
    const std::uint8_t* begin = m.begin.load(std::memory_order_acquire);
    if (begin == nullptr || address < begin || address >= begin + m.size.load()) continue;
    write_all("vorn-package: ");
    write_all(m.path.load());
    write_all(": changed while being read\n");
    // The handler calls _exit rather than exit, since exit may not be called from a signal
    // handler.
    remove_temporary_files();
    ::_exit(kIoError);
  }
  // Not one of our inputs: a fault of another kind, which must not be hidden.
  ::signal(signal_number, SIG_DFL);
}

[[noreturn]] void fail_package(const std::string& path, std::span<const std::uint8_t> bytes, const PackageError& error) {
  // The hint (for example, that the bytes look like a file of another kind) is only appended when
  // the error is not an I/O error, and that case exits with kInvalid.
  if (auto hint = wrong_kind_hint(bytes, FileKind::Package); hint && error.kind() != PackageError::Kind::Io) {
    fail(kInvalid, path, fmt::format("{} ({})", error.message(), *hint));
  }
  fail(path, error);
}

PackageView package_view(const Input& input) {
  auto view = PackageView::open(input.bytes());
  if (!view) fail_package(input.path(), input.bytes(), view.error());
  return std::move(*view);
}

PackageView package_view(const Input& input, Reading reading) {
  if (reading == Reading::Whole) will_need(input.bytes());
  return package_view(input);
}

// The library refuses a package given as a report.
ProfileReportView report_view(const Input& input) {
  auto view = ProfileReportView::open(input.bytes());
  if (!view) fail(input.path(), view.error());
  return std::move(*view);
}

// The files this run reads, by device and inode, for as long as it runs:
// no output may replace one of them. Inputs may be opened on several
// threads at once.
std::mutex g_identities_lock;
std::vector<std::pair<std::uint64_t, std::uint64_t>> g_identities;

// Opens a failure with a special message for one case: a source that is not a regular file (a
// pipe, say) and is larger than the stream limit. Shifting kMaxStreamBytes right by 30 divides it
// by 2^30, giving whole GiB.
MappedFile map(const std::string& path) {
  auto file = MappedFile::open(path);
  if (!file) {
    struct stat st {};
    const auto io = file.error().io_error();
    if (io && *io == std::errc::file_too_large && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      fail(kIoError, path, fmt::format("not a regular file, and longer than {} GiB; save it to a file first",
                                       kMaxStreamBytes >> 30));
    }
    fail(path, file.error());
  }
  // If stat fails here the file is still used, but it is not recorded, so is_input will not
  // recognise it.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::lock_guard lock(g_identities_lock);
    g_identities.emplace_back(st.st_dev, st.st_ino);
  }
  return std::move(*file);
}

}  // namespace

// file_ is built from path_, so path_ must be initialised first. The c_str pointer handed to the
// slot stays valid while this Input lives, and the destructor releases the slot.
Input::Input(std::string path) : path_(std::move(path)), file_(map(path_)) {
  slot_ = register_input(path_.c_str(), file_.bytes());
}

Input::~Input() { unregister_input(slot_); }

bool is_input(std::uint64_t device, std::uint64_t inode) {
  std::lock_guard lock(g_identities_lock);
  return std::find(g_identities.begin(), g_identities.end(), std::pair{device, inode}) != g_identities.end();
}

void install_input_guard() {
  struct sigaction action {};
  action.sa_sigaction = input_fault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

// input is built before view because the view reads input's bytes.
OpenPackage::OpenPackage(const std::string& path, Reading reading) : input(path), view(package_view(input, reading)) {}

// The comma operator runs will_need over all the bytes first; report_view's result then
// initialises view.
OpenReport::OpenReport(const std::string& path) : input(path), view((will_need(input.bytes()), report_view(input))) {}

namespace {

double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

// The time noted covers mapping the file and the structural check done when the view opens.
std::unique_ptr<OpenPackage> open_package(const std::string& path, Reading reading) {
  const auto started = std::chrono::steady_clock::now();
  auto package = std::make_unique<OpenPackage>(path, reading);
  note("{}: an application package of {} bytes, {} tiles, {} output bindings; read and its structure checked in "
       "{:.3f} s",
       display(path), package->input.bytes().size(), package->view.tiles().size(), package->view.outputs().size(),
       seconds_since(started));
  return package;
}

// Validation runs after opening, and the second note times only validation. A failure ends the
// command through fail.
std::unique_ptr<OpenPackage> open_valid_package(const std::string& path) {
  auto package = open_package(path);
  const auto started = std::chrono::steady_clock::now();
  if (auto valid = package->view.validate(); !valid) fail(path, valid.error());
  note("{}: valid ({:.3f} s)", display(path), seconds_since(started));
  return package;
}

std::unique_ptr<OpenReport> open_report(const std::string& path) {
  const auto started = std::chrono::steady_clock::now();
  auto report = std::make_unique<OpenReport>(path);
  // Counting samples walks every tile, so it is done only when the note will be shown.
  if (verbose()) {
    std::size_t samples = 0;
    for (TileProfileView tile : report->view.tiles()) samples += tile.samples().size();
    note("{}: a profile report of {} bytes, {} tiles, {} samples, clock {} Hz; read and checked in {:.3f} s",
         display(path), report->input.bytes().size(), report->view.tiles().size(), samples, report->view.clock_hz(),
         seconds_since(started));
  }
  return report;
}


}  // namespace cli
