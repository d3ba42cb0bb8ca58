#include "output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "cli.hpp"
#include "inputs.hpp"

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

extern "C" void remove_temporaries(int signal_number) {
  remove_temporary_files();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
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

// Signals that would clean up temporary files are held while files are put
// in place, so an interrupt cannot leave a set half moved in.
class HoldSignals {
 public:
  HoldSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~HoldSignals() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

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
  if (exists && !S_ISREG(st.st_mode)) {
    kind_ = Kind::InPlace;
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) failed(errno);
  } else {
    fs::path parent = fs::path(target_).parent_path();
    dir_ = parent.empty() ? "." : parent.string();
    if (fs::path(target_).filename().string().size() > NAME_MAX) fail(kIoError, path_, std::strerror(ENAMETOOLONG));
    fd_ = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    unnamed_ = fd_ >= 0;
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // A file system without unnamed files: a short name, registered so an
      // interrupt removes it.
      for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        staged_ = short_name(dir_);
        fd_ = ::open(staged_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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

void Output::flush() {
  write_through(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void Output::write_through(const char* p, std::size_t left) {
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
    HoldSignals hold;
    stage();
    if (::rename(staged_.c_str(), target_.c_str()) != 0) failed(errno);
    staged_.clear();
    unregister_temporary(slot_);
  }
  committed_ = true;
  note("wrote {}: {} bytes{}", kind_ == Kind::Stdout ? "standard output" : display(path_), written_,
       kind_ != Kind::Stdout && path_.ends_with(".gz") ? " before compression" : "");
}

OutputSet::~OutputSet() {
  if (committed_) return;
  outputs_.clear();  // their files go first, then the directories they were in
  remove_directories();
}

void OutputSet::remove_directories() noexcept {
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
  created_.clear();
}

void OutputSet::directory(const std::string& path) {
  if (path == "-") fail(kIoError, "-", "several files cannot go to standard output");
  std::vector<fs::path> missing;
  for (fs::path p = fs::path(path).lexically_normal(); !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec) || ec) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) fail(kIoError, it->string(), std::strerror(errno));
    created_.push_back(it->string());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail(kIoError, path, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) fail(kIoError, path, std::strerror(ENOTDIR));
}

Output& OutputSet::add(std::string path) {
  if (path == "-") fail(kIoError, "-", "several files cannot go to standard output");
  return *outputs_.emplace_back(std::make_unique<Output>(std::move(path)));
}

void OutputSet::commit() {
  check_inputs();
  for (auto& output : outputs_) output->finish();
  for (auto& output : outputs_) output->stage();
  // Each existing target is kept under a second name until every file is in
  // place, so that a failure half way puts all of them back.
  struct Moved {
    Output* output;
    std::string backup;  // empty: there was no file
  };
  std::vector<Moved> moved;
  HoldSignals hold;
  auto roll_back = [&](int error, const std::string& path) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (it->backup.empty()) {
        ::unlink(it->output->target_.c_str());
      } else {
        ::rename(it->backup.c_str(), it->output->target_.c_str());
      }
    }
    outputs_.clear();
    remove_directories();
    fail(kIoError, path, std::strerror(error));
  };
  for (auto& output : outputs_) {
    Output& o = *output;
    if (o.kind_ != Output::Kind::Replace) continue;
    std::string backup;
    struct stat st {};
    if (::lstat(o.target_.c_str(), &st) == 0) {
      backup = short_name(o.dir_);
      if (::link(o.target_.c_str(), backup.c_str()) != 0) roll_back(errno, o.path_);
    }
    if (::rename(o.staged_.c_str(), o.target_.c_str()) != 0) {
      const int e = errno;
      if (!backup.empty()) ::unlink(backup.c_str());
      roll_back(e, o.path_);
    }
    o.staged_.clear();
    unregister_temporary(o.slot_);
    o.committed_ = true;
    moved.push_back({&o, std::move(backup)});
  }
  for (const Moved& m : moved) {
    if (!m.backup.empty()) ::unlink(m.backup.c_str());
  }
  for (auto& output : outputs_) output->committed_ = true;
  for (auto& output : outputs_) note("wrote {}: {} bytes", display(output->path_), output->written_);
  if (outputs_.size() > 1) note("{} files put in place together", outputs_.size());
  committed_ = true;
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

}  // namespace cli
