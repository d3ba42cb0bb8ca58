#include "core/standard_output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/cli.hpp"
#include "core/inputs.hpp"

namespace cli {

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
