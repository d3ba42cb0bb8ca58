/*
 * Path helpers for the writers: the mode a new file gets, random hidden names for temporary files,
 * and a path with its symlinks followed.
 */
#include "core/paths.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>

namespace cli {

namespace fs = std::filesystem;

mode_t new_file_mode() {
  // umask can only be read by setting it, so it is set to 0 and restored at once, and the result
  // is computed only once. With umask 022 the mode is 0644.
  static const mode_t mode = [] {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

std::string short_name(const std::string& dir) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 8> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    // If getrandom does not fill all 8 bytes, a counter mixed with the process ID gives distinct
    // names within one run.
    static std::atomic<unsigned> counter{0};
    const auto n = counter++ ^ static_cast<unsigned>(::getpid());
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(n >> (i * 4));
  }
  std::string name = ".vp-";
  for (unsigned char c : random) name += kLetters[c % (sizeof kLetters - 1)];
  return (fs::path(dir) / name).string();
}

std::string follow_links(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // Stops at the first path that is not a link or does not exist, so a dangling link yields the
    // path it names.
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::error_code ec;
    fs::path link = fs::read_symlink(target, ec);
    if (ec) return target;
    // A relative link is resolved against the link's own directory: "a/out" pointing at "../b"
    // gives "a/../b".
    target = link.is_absolute() ? link.string() : (fs::path(target).parent_path() / link).string();
  }
  return target;  // a loop: opening it reports ELOOP
}

}  // namespace cli
