// The demonstration run of `vorn-package example`: a package and the runtime
// output of one run of it, made up but shaped as a compiler and a device
// would make them.
#pragma once

#include <cstdint>
#include <vector>

#include <vorn_package/vorn_package.hpp>

namespace cli {

struct Demo {
  vorn_package::Application app;
  std::vector<std::uint8_t> runtime_output;  // holds the cycle counters
};

Demo make_demo(std::uint32_t tiles, std::uint32_t steps);

}  // namespace cli
