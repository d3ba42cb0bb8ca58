// vorn-package-manual: prints the tool's manual page (roff), made from the
// command line --help describes. The build writes it as vorn-package.1.

#include <fmt/format.h>

#include <vorn_package/version.hpp>

#include "commands/table.hpp"
#include "core/manual.hpp"

int main() {
  auto tool = cli::make_command_line();
  fmt::print("{}", cli::manual_page(tool->app, vorn_package::version()));
  return 0;
}
