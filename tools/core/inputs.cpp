/*
 * Maps each input file and keeps a registry of open inputs and of the device/inode of every file
 * read. check_inputs can then find inputs changed underneath the run, and is_input lets outputs
 * avoid overwriting them. Input's constructor maps and registers; its destructor unregisters and
 * remembers the first input that had changed by the time it closed. The open_* functions build
 * views over the mapping, failing with an exit status on bad files, and report timings at -v.
 */
#include "core/inputs.hpp"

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

#include "core/cli.hpp"
#include "core/output.hpp"

namespace cli {
namespace {

// The inputs open right now, for check_inputs(); inputs may be opened on
// several threads at once.
std::mutex g_open_lock;
// Raw pointers, pushed by Input's constructor and erased by its destructor, so every entry is
// alive while it is listed.
std::vector<const Input*> g_open;
// An input that had changed when it was closed, for the command's last check.
std::string g_changed;

[[noreturn]] void fail_package(const std::string& path, std::span<const std::uint8_t> bytes, const PackageError& error) {
  // The hint naming the other file kind is added only when the bytes were read; on an I/O error
  // the error speaks for itself.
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
  // With Reading::Whole, will_need is called on the whole mapping before the open walks its
  // structure.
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
// Only appended, never removed: a file read once stays protected for the rest of the run.
std::vector<std::pair<std::uint64_t, std::uint64_t>> g_identities;

MappedFile map(const std::string& path, Content content) {
  auto file = MappedFile::open(path, content == Content::Message ? StreamExtent::OneMessage : StreamExtent::ToEnd);
  if (!file) {
    struct stat st {};
    const auto io = file.error().io_error();
    // Only a non-regular file, such as a pipe, longer than the stream limit gets this message.
    // kMaxStreamBytes >> 30 gives the limit in GiB.
    if (io && *io == std::errc::file_too_large && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      fail(kIoError, path, fmt::format("not a regular file, and longer than {} GiB; save it to a file first",
                                       kMaxStreamBytes >> 30));
    }
    fail(path, file.error());
  }
  struct stat st {};
  // stat is repeated after mapping. If it fails, the file is simply not recorded.
  if (::stat(path.c_str(), &st) == 0) {
    std::lock_guard lock(g_identities_lock);
    g_identities.emplace_back(st.st_dev, st.st_ino);
  }
  return std::move(*file);
}

}  // namespace

// path_ is declared before file_, so it is already moved in when map() reads it.
Input::Input(std::string path, Content content) : path_(std::move(path)), file_(map(path_, content)) {
  std::lock_guard lock(g_open_lock);
  g_open.push_back(this);
}

Input::~Input() {
  std::lock_guard lock(g_open_lock);
  std::erase(g_open, this);
  // Only the first changed input is kept; it is reported by check_inputs.
  if (g_changed.empty() && !file_.check_unchanged()) g_changed = path_;
}

void Input::check() const {
  if (auto same = file_.check_unchanged(); !same) fail(kIoError, path_, same.error().message());
}

// Both lists are copied under the lock and checked outside it, so a throwing check never holds the
// lock. Inputs still open are checked before a closed one that changed.
void check_inputs() {
  std::vector<const Input*> open;
  std::string changed;
  {
    std::lock_guard lock(g_open_lock);
    open = g_open;
    changed = g_changed;
  }
  for (const Input* input : open) input->check();
  if (!changed.empty()) fail(kIoError, changed, "changed while being read");
}

bool is_input(std::uint64_t device, std::uint64_t inode) {
  std::lock_guard lock(g_identities_lock);
  return std::find(g_identities.begin(), g_identities.end(), std::pair{device, inode}) != g_identities.end();
}

OpenPackage::OpenPackage(const std::string& path, Reading reading)
    : input(path, Content::Message), view(package_view(input, reading)) {}

// The comma operator runs will_need on the bytes before report_view opens them.
OpenReport::OpenReport(const std::string& path)
    : input(path, Content::Message), view((will_need(input.bytes()), report_view(input))) {}

namespace {

double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

// Only the structure is checked; consistency rules are left to open_valid_package.
std::unique_ptr<OpenPackage> open_package(const std::string& path, Reading reading) {
  const auto started = std::chrono::steady_clock::now();
  auto package = std::make_unique<OpenPackage>(path, reading);
  note("{}: an application package of {} bytes, {} tiles, {} output bindings; read and its structure checked in "
       "{:.3f} s",
       display(path), package->input.bytes().size(), package->view.tiles().size(), package->view.outputs().size(),
       seconds_since(started));
  return package;
}

std::unique_ptr<OpenPackage> open_valid_package(const std::string& path) {
  auto package = open_package(path);
  const auto started = std::chrono::steady_clock::now();
  // Validation failures go through fail(path, error): status 1 for a rule broken, 2 for I/O.
  if (auto valid = package->view.validate(); !valid) fail(path, valid.error());
  note("{}: valid ({:.3f} s)", display(path), seconds_since(started));
  return package;
}

std::unique_ptr<OpenReport> open_report(const std::string& path) {
  const auto started = std::chrono::steady_clock::now();
  auto report = std::make_unique<OpenReport>(path);
  // The samples are counted only at -v, since nothing else uses the total.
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
