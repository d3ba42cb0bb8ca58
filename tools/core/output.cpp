/*
 * Implements Output. The constructor picks one of three kinds (Replace, InPlace, Stdout) and opens
 * the descriptor; open_sinks puts a DescriptorSink in place and, for ".gz" names, a GzipSink over
 * it; write() gathers text in a buffer of up to 1 MiB, which flush() hands to the sink. Callers
 * write, optionally map or add holes, then call commit(), which runs finish() and stage() and then
 * renames the file onto the target. An Output destroyed without commit calls discard(), and
 * failed() discards before reporting, so a failing call leaves no staged file.
 */
#include "core/output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/cleanup.hpp"
#include "core/cli.hpp"
#include "core/inputs.hpp"
#include "core/paths.hpp"

namespace cli {

namespace fs = std::filesystem;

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
    open_sinks();
    return;
  }
  if (path_.empty()) fail(kIoError, "output", "an empty file name");
  target_ = follow_links(path_);
  struct stat st {};
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  // The target is compared by device and inode after symlinks are followed, so a symlink or hard
  // link to an input is caught as well.
  if (exists && is_input(st.st_dev, st.st_ino)) {
    fail(kIoError, path_, "is also an input of this command; not overwriting it");
  }
  if (exists && S_ISDIR(st.st_mode)) fail(kIoError, path_, std::strerror(EISDIR));
  // A file its user may not write is not replaced either (as cp refuses it),
  // though the directory would let a new file take its name.
  if (exists && S_ISREG(st.st_mode) && ::access(target_.c_str(), W_OK) != 0) failed(errno);
  // Renaming over a FIFO or device would replace the node instead of feeding it, so such a target
  // is opened and written directly.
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
        // Only a name clash is worth another try; any other error ends the loop and is reported
        // below.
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
      // chown may clear the set-user-ID and set-group-ID bits, so the mode is set again after it.
      if (::fchown(fd_, st.st_uid, st.st_gid) == 0) ::fchmod(fd_, st.st_mode & 07777);
    }
  }
  open_sinks();
}

void Output::open_sinks() {
  file_ = std::make_unique<DescriptorSink>(fd_);
  sink_ = file_.get();
  // Decided by the name as given, not by the followed target; a name that is only ".gz" is not
  // compressed.
  if (path_.size() > 3 && path_.ends_with(".gz")) {
    gzip_ = std::make_unique<GzipSink>(*file_);
    sink_ = gzip_.get();
  }
}

Output::~Output() {
  if (!committed_) discard();
}

void Output::discard() noexcept {
  if (!mapped_.empty()) ::munmap(mapped_.data(), mapped_.size());
  mapped_ = {};
  gzip_.reset();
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
  // With 900 KiB buffered, another 100 KiB fits. 200 KiB does not: the buffer is flushed and those
  // 200 KiB start the next buffer, while a 2 MiB block goes straight to the sink.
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
  // A hole made by seeking works only on an uncompressed file this command creates; compressed,
  // piped or in-place outputs get real zero bytes instead, 64 KiB at a time.
  if (gzip_ || kind_ != Kind::Replace) {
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
  // Mapping is offered only once, at the very start of an uncompressed new file; an empty span
  // tells the caller to fall back to write().
  if (gzip_ || kind_ != Kind::Replace || written_ != 0 || !buffer_.empty() || !mapped_.empty() || n == 0) return {};
  // Blocks first: a full disk is then this error, not a SIGBUS when a
  // page of the mapping is first written.
  if (int e = ::posix_fallocate(fd_, 0, static_cast<off_t>(n)); e != 0) {
    if (e == EOPNOTSUPP || e == EINVAL) return {};
    failed(e);
  }
  void* at = ::mmap(nullptr, static_cast<std::size_t>(n), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (at == MAP_FAILED) return {};
  ::madvise(at, static_cast<std::size_t>(n), MADV_POPULATE_WRITE);
  mapped_ = {static_cast<std::uint8_t*>(at), static_cast<std::size_t>(n)};
  return mapped_;
}

void Output::unmap(std::uint64_t used) {
  if (mapped_.empty()) return;
  ::munmap(mapped_.data(), mapped_.size());
  mapped_ = {};
  // Truncating to `used` drops the unused tail of the reservation, and the seek makes later writes
  // land right after the mapped bytes.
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
  // Once real data follows a hole, the file's length already covers that hole.
  if (left) hole_at_end_ = false;
  if (left && sink_) {
    if (int e = sink_->write(p, left); e != 0) failed(e);
  }
}

void Output::finish() {
  // Repeated calls do nothing, so commit() can follow an explicit finish().
  if (finished_) return;
  flush();
  if (hole_at_end_) {
    // A hole at the end is no part of a file until its length says so.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd_, end) != 0) failed(errno);
  }
  if (gzip_) {
    const int e = gzip_->finish();
    gzip_.reset();
    if (e != 0) failed(e);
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
  // Swapping with an empty string frees the buffer's megabyte rather than only clearing its
  // contents.
  std::string().swap(buffer_);
}

void Output::stage() {
  if (kind_ != Kind::Replace || !staged_.empty()) return;
  // Linking through /proc/self/fd with AT_SYMLINK_FOLLOW gives the unnamed O_TMPFILE file a random
  // name beside the target, which commit() then renames into place.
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
    // For a file in an OutputDirectory, the directory's own commit calls commit_point and prints
    // the notes.
    if (!within_set_) commit_point();
    // rename replaces the target in one step, so a reader sees either the old file or the whole
    // new one.
    if (::rename(staged_.c_str(), target_.c_str()) != 0) failed(errno);
    staged_.clear();
    unregister_temporary(slot_);
  }
  committed_ = true;
  if (!within_set_) note("wrote {}: {} bytes{}", kind_ == Kind::Stdout ? "standard output" : display(path_), written_,
       kind_ != Kind::Stdout && path_.ends_with(".gz") ? " before compression" : "");
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  Output out(path);
  out.write(bytes);
  out.commit();
}

}  // namespace cli
