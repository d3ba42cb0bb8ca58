#include "output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "cli.hpp"

namespace cli {
namespace {

// Temporary files that exist right now, for the signal handler: fixed slots
// of plain pointers, since a handler may not allocate or lock.
std::array<std::atomic<const char*>, 8192> g_temporaries{};

std::size_t register_temporary(const char* path) {
  for (std::size_t i = 0; i < g_temporaries.size(); ++i) {
    const char* expected = nullptr;
    if (g_temporaries[i].compare_exchange_strong(expected, path)) return i + 1;
  }
  return 0;  // not cleaned up on an interrupt; everything else still holds
}

void unregister_temporary(std::size_t slot) {
  if (slot != 0) g_temporaries[slot - 1].store(nullptr);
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

[[noreturn]] void io_failure(const std::string& path, int error) { fail(kIoError, path, std::strerror(error)); }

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

Output::Output(std::string path) : path_(std::move(path)) {
  std::filesystem::path target(path_);
  std::filesystem::path dir = target.parent_path();
  if (target.filename().empty()) fail(kIoError, path_, "not a file name");
  temp_ = (dir / fmt::format(".{}.tmp-XXXXXX", target.filename().string())).string();
  fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
  if (fd_ < 0) io_failure(path_, errno);
  slot_ = register_temporary(temp_.c_str());
  // The mode a new file would get, or the existing target's.
  struct stat st {};
  mode_t mode = ::stat(path_.c_str(), &st) == 0 ? (st.st_mode & 07777) : new_file_mode();
  ::fchmod(fd_, mode);
  if (path_.size() > 3 && path_.ends_with(".gz")) {
    int gz_fd = ::dup(fd_);
    // Level 2: as fast as level 1 on our traces, and 8 to 9 % smaller.
    gz_ = gz_fd < 0 ? nullptr : gzdopen(gz_fd, "wb2");
    if (!gz_) {
      int e = errno;
      if (gz_fd >= 0) ::close(gz_fd);
      discard();
      io_failure(path_, e ? e : ENOMEM);
    }
  }
}

Output::~Output() {
  if (!committed_) discard();
}

void Output::discard() noexcept {
  if (gz_) gzclose(static_cast<gzFile>(gz_));
  gz_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  unregister_temporary(slot_);
  slot_ = 0;
}

namespace {
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
}

void Output::write(std::string_view text) {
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
        discard();
        io_failure(path_, e ? e : EIO);
      }
      p += piece;
      left -= piece;
    }
  } else {
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = n < 0 ? errno : EIO;
        discard();
        io_failure(path_, e);
      }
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
      discard();
      io_failure(path_, e ? e : EIO);
    }
  }
  if (::close(fd_) != 0) {
    int e = errno;
    fd_ = -1;
    discard();
    io_failure(path_, e);
  }
  fd_ = -1;
  finished_ = true;
  std::string().swap(buffer_);
}

void Output::commit() {
  finish();
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    int e = errno;
    discard();
    io_failure(path_, e);
  }
  unregister_temporary(slot_);
  slot_ = 0;
  committed_ = true;
}

Output& OutputSet::add(std::string path) { return *outputs_.emplace_back(std::make_unique<Output>(std::move(path))); }

void OutputSet::commit() {
  for (auto& output : outputs_) output->finish();
  for (auto& output : outputs_) output->commit();
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  Output out(path);
  out.write(bytes);
  out.commit();
}

}  // namespace cli
