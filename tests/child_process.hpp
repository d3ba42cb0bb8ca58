// Runs a piece of a test in a forked child under an address-space limit and
// an alarm, so that an abort, an exhausted limit or a hang shows up as a
// failed expectation instead of taking the test runner down with it.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace child_process {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;  // shadow memory makes address-space limits meaningless
#else
inline constexpr bool kSanitized = false;
#endif

inline std::size_t status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::strlen(key)));
  }
  return 0;
}

struct Outcome {
  bool exited = false;       // the child ran to its end (no abort, signal or limit kill)
  int signal = 0;            // the signal that ended it, if one did
  std::string text;          // what the body returned
  double seconds = 0;
  std::size_t peak_growth_bytes = 0;
};

// Runs `body` in a child whose address space may grow by `limit_growth` bytes
// (+ 64 MiB of slack for the runtime) and which is killed after 10 s.
inline Outcome run(const std::function<std::string()>& body, std::size_t limit_growth) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(10);
    if (!kSanitized) {
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max = status_kib("VmSize:") * 1024 + limit_growth + (64u << 20);
      setrlimit(RLIMIT_AS, &limit);
    }
    // Hand free heap memory back and undo the parent's mmap threshold, so that
    // what the body allocates shows as resident growth, not as reuse of pages
    // the parent had already touched.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // peak := current
    std::size_t before = status_kib("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    std::string text = body();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t growth = (status_kib("VmHWM:") - before) * 1024;
    bool ok = write(fds[1], &seconds, sizeof seconds) == sizeof seconds &&
              write(fds[1], &growth, sizeof growth) == sizeof growth &&
              write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  Outcome o;
  bool got = read(fds[0], &o.seconds, sizeof o.seconds) == sizeof o.seconds &&
             read(fds[0], &o.peak_growth_bytes, sizeof o.peak_growth_bytes) == sizeof o.peak_growth_bytes;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) o.text.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  o.exited = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  return o;
}

}  // namespace child_process
