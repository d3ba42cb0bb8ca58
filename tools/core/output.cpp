#include "core/output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/cli.hpp"
#include "core/inputs.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Named temporary files that exist right now, for the signal handler: fixed
// slots of plain pointers, since a handler may not allocate or lock.
std::array<std::atomic<const char*>, 8192> g_temporaries{};

std::size_t register_temporary(const char* path) {
  for (std::size_t i = 0; i < g_temporaries.size(); ++i) {
    const char* expected = nullptr;
    if (g_temporaries[i].compare_exchange_strong(expected, path)) return i + 1;
  }
  return 0;  // not cleaned up on an interrupt; everything else still holds
}

void unregister_temporary(std::size_t& slot) {
  if (slot != 0) g_temporaries[slot - 1].store(nullptr);
  slot = 0;
}

// Directories being filled with a set of files (OutputDirectory), emptied
// and removed on an interrupt.
std::array<std::atomic<const char*>, 16> g_partial_directories{};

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

// Empties a directory of files and removes it, with system calls only (safe
// in a signal handler).
void remove_directory_of_files(const char* path) noexcept {
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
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
        const bool dots = e->name[0] == '.' && (e->name[1] == 0 || (e->name[1] == '.' && e->name[2] == 0));
        if (!dots) ::unlinkat(dir, e->name, 0);
        at += e->length;
      }
    }
    ::close(dir);
  }
  ::rmdir(path);
}

extern "C" void remove_temporaries(int signal_number) {
  remove_temporary_files();
  for (auto& slot : g_partial_directories) {
    if (const char* path = slot.load()) remove_directory_of_files(path);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// The moment an output is put in place. The interrupting signals are held
// from here on: once an output is in place, the command's result stands,
// and a signal that comes later no longer ends it. One that came before is
// taken now, before anything is put in place: it ends the command (the
// handler removes what was written) and nothing changes.
void commit_point() {
  sigset_t set, pending;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  if (::sigpending(&pending) != 0) return;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&pending, s)) ::sigprocmask(SIG_UNBLOCK, &set, nullptr);  // delivered now; does not return
  }
}

mode_t new_file_mode() {
  static const mode_t mode = [] {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// A short name for a file beside the target, so that a target name of the
// system's full length still leaves room.
std::string short_name(const std::string& dir) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 8> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    static std::atomic<unsigned> counter{0};
    const auto n = counter++ ^ static_cast<unsigned>(::getpid());
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(n >> (i * 4));
  }
  std::string name = ".vp-";
  for (unsigned char c : random) name += kLetters[c % (sizeof kLetters - 1)];
  return (fs::path(dir) / name).string();
}

// The file a path names once symlinks are followed (a dangling link names
// the file it would create).
std::string follow_links(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::error_code ec;
    fs::path link = fs::read_symlink(target, ec);
    if (ec) return target;
    target = link.is_absolute() ? link.string() : (fs::path(target).parent_path() / link).string();
  }
  return target;  // a loop: opening it reports ELOOP
}

}  // namespace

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

void Output::failed(int error) {
  discard();
  if (kind_ == Kind::Stdout) fail(kIoError, "write error", std::strerror(error));
  fail(kIoError, path_, std::strerror(error));
}

Output::Output(std::string path) : path_(std::move(path)) {
  if (path_ == "-") {
    kind_ = Kind::Stdout;
    std::fflush(stdout);  // what the command printed before comes first
    fd_ = STDOUT_FILENO;
    return;
  }
  if (path_.empty()) fail(kIoError, "output", "an empty file name");
  target_ = follow_links(path_);
  struct stat st {};
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && is_input(st.st_dev, st.st_ino)) {
    fail(kIoError, path_, "is also an input of this command; not overwriting it");
  }
  if (exists && S_ISDIR(st.st_mode)) fail(kIoError, path_, std::strerror(EISDIR));
  // A file its user may not write is not replaced either (as cp refuses it),
  // though the directory would let a new file take its name.
  if (exists && S_ISREG(st.st_mode) && ::access(target_.c_str(), W_OK) != 0) failed(errno);
  if (exists && !S_ISREG(st.st_mode)) {
    kind_ = Kind::InPlace;
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) failed(errno);
  } else {
    fs::path parent = fs::path(target_).parent_path();
    dir_ = parent.empty() ? "." : parent.string();
    if (fs::path(target_).filename().string().size() > NAME_MAX) fail(kIoError, path_, std::strerror(ENAMETOOLONG));
    fd_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);  // read too: map()
    unnamed_ = fd_ >= 0;
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // A file system without unnamed files: a short name, registered so an
      // interrupt removes it.
      for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        staged_ = short_name(dir_);
        fd_ = ::open(staged_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0 && errno != EEXIST) break;
      }
      if (fd_ >= 0) {
        slot_ = register_temporary(staged_.c_str());
      } else {
        staged_.clear();
      }
    }
    if (fd_ < 0) failed(errno);
    // The replaced file's mode and, where we may, its owner.
    ::fchmod(fd_, exists ? (st.st_mode & 07777) : new_file_mode());
    if (exists && ::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0)) {
      if (::fchown(fd_, st.st_uid, st.st_gid) == 0) ::fchmod(fd_, st.st_mode & 07777);
    }
  }
  if (path_.size() > 3 && path_.ends_with(".gz")) {
    int gz_fd = ::dup(fd_);
    // Level 2: as fast as level 1 on our traces, and 8 to 9 % smaller.
    gz_ = gz_fd < 0 ? nullptr : gzdopen(gz_fd, "wb2");
    if (!gz_) {
      int e = errno;
      if (gz_fd >= 0) ::close(gz_fd);
      failed(e ? e : ENOMEM);
    }
  }
}

Output::~Output() {
  if (!committed_) discard();
}

void Output::discard() noexcept {
  if (!mapped_.empty()) ::munmap(mapped_.data(), mapped_.size());
  mapped_ = {};
  if (gz_) gzclose(static_cast<gzFile>(gz_));
  gz_ = nullptr;
  if (fd_ >= 0 && kind_ != Kind::Stdout) ::close(fd_);
  fd_ = -1;
  if (!staged_.empty()) ::unlink(staged_.c_str());
  staged_.clear();
  unregister_temporary(slot_);
}

namespace {
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
}

void Output::write(std::string_view text) {
  written_ += text.size();
  if (buffer_.size() + text.size() <= kBufferBytes) {
    if (buffer_.capacity() < kBufferBytes) buffer_.reserve(kBufferBytes);
    buffer_.append(text);
    return;
  }
  flush();
  if (text.size() < kBufferBytes) {
    buffer_.append(text);
  } else {
    write_through(text.data(), text.size());  // large blocks skip the buffer
  }
}

void Output::write_zeros(std::uint64_t n) {
  if (gz_ || kind_ != Kind::Replace) {
    static const std::string kZeros(1 << 16, '\0');
    while (n > 0) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, kZeros.size()));
      write(std::string_view(kZeros).substr(0, piece));
      n -= piece;
    }
    return;
  }
  flush();
  written_ += n;
  if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) failed(errno);
  hole_at_end_ = true;
}

std::span<std::uint8_t> Output::map(std::uint64_t n) {
  if (gz_ || kind_ != Kind::Replace || written_ != 0 || !buffer_.empty() || !mapped_.empty() || n == 0) return {};
  // Blocks first: a full disk is then this error, not a SIGBUS when a
  // page of the mapping is first written.
  if (int e = ::posix_fallocate(fd_, 0, static_cast<off_t>(n)); e != 0) {
    if (e == EOPNOTSUPP || e == EINVAL) return {};
    failed(e);
  }
  void* at = ::mmap(nullptr, static_cast<std::size_t>(n), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (at == MAP_FAILED) return {};
  mapped_ = {static_cast<std::uint8_t*>(at), static_cast<std::size_t>(n)};
  return mapped_;
}

void Output::unmap(std::uint64_t used) {
  if (mapped_.empty()) return;
  ::munmap(mapped_.data(), mapped_.size());
  mapped_ = {};
  if (::ftruncate(fd_, static_cast<off_t>(used)) != 0 || ::lseek(fd_, static_cast<off_t>(used), SEEK_SET) < 0) {
    failed(errno);
  }
  written_ += used;
}

void Output::flush() {
  write_through(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void Output::write_through(const char* p, std::size_t left) {
  if (left) hole_at_end_ = false;
  if (gz_) {
    while (left > 0) {
      unsigned piece = static_cast<unsigned>(std::min<std::size_t>(left, 1u << 30));
      errno = 0;
      if (gzwrite(static_cast<gzFile>(gz_), p, piece) != static_cast<int>(piece)) {
        int e = errno;
        failed(e ? e : EIO);
      }
      p += piece;
      left -= piece;
    }
  } else {
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failed(n < 0 ? errno : EIO);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
}

void Output::finish() {
  if (finished_) return;
  flush();
  if (hole_at_end_) {
    // A hole at the end is no part of a file until its length says so.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd_, end) != 0) failed(errno);
  }
  if (gz_) {
    errno = 0;
    int rc = gzclose(static_cast<gzFile>(gz_));
    gz_ = nullptr;
    if (rc != Z_OK) {
      int e = errno;
      failed(e ? e : EIO);
    }
  }
  if (kind_ == Kind::InPlace) {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) failed(errno);
  }
  // An unnamed file stays open until it is linked in; a named one is closed
  // now, which is where some file systems report a full disk.
  if (kind_ == Kind::Replace && !unnamed_) {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) failed(errno);
  }
  finished_ = true;
  std::string().swap(buffer_);
}

void Output::stage() {
  if (kind_ != Kind::Replace || !staged_.empty()) return;
  const std::string proc = fmt::format("/proc/self/fd/{}", fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = short_name(dir_);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      staged_ = std::move(name);
      slot_ = register_temporary(staged_.c_str());
      const int fd = std::exchange(fd_, -1);
      if (::close(fd) != 0) failed(errno);
      return;
    }
    if (errno != EEXIST) break;
  }
  failed(errno);
}

void Output::commit() {
  check_inputs();
  finish();
  if (kind_ == Kind::Replace) {
    stage();
    if (!within_set_) commit_point();
    if (::rename(staged_.c_str(), target_.c_str()) != 0) failed(errno);
    staged_.clear();
    unregister_temporary(slot_);
  }
  committed_ = true;
  if (!within_set_) note("wrote {}: {} bytes{}", kind_ == Kind::Stdout ? "standard output" : display(path_), written_,
       kind_ != Kind::Stdout && path_.ends_with(".gz") ? " before compression" : "");
}

namespace {

// An existing directory's files that the command would not write, the first
// few, for the refusal.
std::vector<std::string> foreign_files(const std::string& dir, const std::function<bool(std::string_view)>& ours) {
  std::vector<std::string> foreign;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || !ours(name)) foreign.push_back(name);
    if (foreign.size() == 3) break;
  }
  if (ec) fail(kIoError, dir, ec.message());
  return foreign;
}

}  // namespace

OutputDirectory::OutputDirectory(std::string path, std::function<bool(std::string_view)> ours)
    : path_(std::move(path)) {
  if (path_ == "-") fail(kIoError, "-", "several files cannot go to standard output");
  if (path_.empty()) fail(kIoError, "output", "an empty directory name");
  target_ = fs::path(follow_links(path_)).lexically_normal().string();
  while (target_.size() > 1 && target_.back() == '/') target_.pop_back();
  const fs::path target(target_);
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") fail(kIoError, path_, "name a directory of its own for the files");
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  // Missing parents are made (and removed again on a failure).
  std::vector<fs::path> missing;
  for (fs::path p = parent; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec) || ec) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) fail(kIoError, it->string(), std::strerror(errno));
    created_.push_back(it->string());
  }
  partial_ = (parent / ("." + name + ".vp-partial")).string();
  if (partial_.size() - parent.string().size() > NAME_MAX + 1) fail(kIoError, path_, std::strerror(ENAMETOOLONG));
  // What a killed run left is cleared first.
  struct stat st {};
  if (::lstat(partial_.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail(kIoError, partial_, "is in the way of this command's files; remove it");
    remove_directory_of_files(partial_.c_str());
    if (::lstat(partial_.c_str(), &st) == 0) fail(kIoError, partial_, "is in the way of this command's files; remove it");
  }
  std::optional<mode_t> mode;  // the old directory's, which the new one takes
  if (::stat(target_.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail(kIoError, path_, std::strerror(ENOTDIR));
    if (const auto foreign = foreign_files(target_, ours); !foreign.empty()) {
      fail(kIoError, path_,
           fmt::format("holds files this command does not write ({}); give it an empty or a new directory",
                       fmt::join(foreign, ", ")));
    }
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    fail(kIoError, path_, std::strerror(errno));
  }
  if (::mkdir(partial_.c_str(), 0777) != 0) {
    const int e = errno;
    abandon();
    fail(kIoError, partial_, std::strerror(e));
  }
  slot_ = register_partial(partial_.c_str());
  if (mode) ::chmod(partial_.c_str(), *mode);
}

OutputDirectory::~OutputDirectory() {
  if (!committed_) abandon();
}

void OutputDirectory::abandon() noexcept {
  outputs_.clear();  // their unnamed files go first
  if (!partial_.empty()) remove_directory_of_files(partial_.c_str());
  unregister_partial(slot_);
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
  created_.clear();
}

std::string OutputDirectory::path_of(const std::string& name) const { return (fs::path(path_) / name).string(); }

Output& OutputDirectory::add(const std::string& name) {
  auto& output = *outputs_.emplace_back(std::make_unique<Output>((fs::path(partial_) / name).string()));
  output.within_set_ = true;
  output.shown_ = path_of(name);
  return output;
}

void OutputDirectory::commit() {
  check_inputs();
  for (auto& output : outputs_) output->commit();
  commit_point();
  // One step: the new directory takes the old one's place (or its name),
  // and the old files leave with the hidden name.
  struct stat st {};
  const bool replacing = ::lstat(target_.c_str(), &st) == 0;
  int rc = replacing ? ::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE)
                     : ::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS) && !replacing) rc = ::rename(partial_.c_str(), target_.c_str());
  if (rc != 0) {
    const int e = errno;
    abandon();
    fail(kIoError, path_, e == EINVAL ? "this file system cannot exchange two directories in one step" : std::strerror(e));
  }
  committed_ = true;
  unregister_partial(slot_);
  if (replacing) remove_directory_of_files(partial_.c_str());  // the old set
  for (auto& output : outputs_) note("wrote {}: {} bytes", display(output->shown_), output->written_);
  if (outputs_.size() > 1) note("{} files put in place together", outputs_.size());
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  Output out(path);
  out.write(bytes);
  out.commit();
}

void print_out(std::string_view text) {
  check_inputs();
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::ferror(stdout)) {
    fail(kIoError, "write error", std::strerror(errno));
  }
}

int close_stdout(int status) {
  // A write that failed earlier left its reason in errno, unless the flush
  // fails now with one of its own.
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (flushed && !std::ferror(stdout)) return status;
  fmt::print(stderr, "vorn-package: write error{}{}\n", error ? ": " : "", error ? std::strerror(error) : "");
  return kIoError;
}

namespace {

// An unnamed file of `n` zero bytes in the temporary directory, mapped; empty
// where the file system cannot (no room, no O_TMPFILE).
std::span<std::uint8_t> map_scratch(std::uint64_t n) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  void* at = MAP_FAILED;
  if (::posix_fallocate(fd, 0, static_cast<off_t>(n)) == 0) {
    at = ::mmap(nullptr, static_cast<std::size_t>(n), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);  // the mapping keeps the file until it is unmapped
  if (at == MAP_FAILED) return {};
  return {static_cast<std::uint8_t*>(at), static_cast<std::size_t>(n)};
}

}  // namespace

Placement::Placement(Output& output, std::uint64_t n) : output_(output), bytes_(output.map(n)) {
  if (!bytes_.empty() || n == 0) return;
  bytes_ = map_scratch(n);
  where_ = Where::Scratch;
  if (bytes_.empty()) {
    memory_.resize((n + 7) / 8);
    bytes_ = {reinterpret_cast<std::uint8_t*>(memory_.data()), static_cast<std::size_t>(n)};
    where_ = Where::Memory;
  }
}

Placement::~Placement() {
  if (where_ == Where::Scratch && !bytes_.empty()) ::munmap(bytes_.data(), bytes_.size());
}

void Placement::keep(std::uint64_t used) {
  if (where_ == Where::Output) {
    output_.unmap(used);
    return;
  }
  // Copied out a MiB at a time: larger writes are slower into a pipe or
  // the compressor, and smaller ones cost calls.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (std::size_t at = 0; at < used; at += kPiece) {
    output_.write(bytes_.subspan(at, std::min<std::size_t>(kPiece, static_cast<std::size_t>(used) - at)));
  }
}

std::function<std::span<std::uint8_t>(std::uint64_t)> PlaceOnDemand::place() {
  return [this](std::uint64_t size) -> std::span<std::uint8_t> {
    try {
      return placement_.emplace(output_, size).bytes();
    } catch (...) {
      failed_ = std::current_exception();
      return {};
    }
  };
}

void PlaceOnDemand::rethrow() const {
  if (failed_) std::rethrow_exception(failed_);
}

}  // namespace cli
