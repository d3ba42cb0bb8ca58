// The interface for C: any input, opened as a package and as a report
// through vp_*_open_memory, gives a status and an error or a handle whose
// every function answers with a status; nothing is written past a buffer,
// and every error object is freed (the sanitizers see the rest).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <vorn_package/vorn_package.h>

namespace {

void expect(bool condition) {
  if (!condition) std::abort();
}

// A status with its error: freed, and of the same kind.
void check(vp_status status, vp_error* error) {
  expect((status == VP_OK) == (error == nullptr));
  if (error) {
    expect(vp_error_kind(error) == status && vp_error_message(error) != nullptr);
    vp_error_free(error);
  }
}

// Where profiling writes: a directory of this process's own.
const std::string& scratch() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/fuzz-c-api.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vp_error* error = nullptr;
  vp_package* package = nullptr;
  vp_status status = vp_package_open_memory(data, size, &package, &error);
  check(status, error);
  expect((status == VP_OK) == (package != nullptr));
  if (package) {
    error = nullptr;
    status = vp_package_validate(package, &error);
    check(status, error);
    const bool valid = status == VP_OK;
    static std::vector<std::uint8_t> image(VP_TILE_MEMORY_SIZE + 64);
    const std::size_t tiles = vp_package_tile_count(package);
    for (std::size_t i = 0; i < tiles && i < 8; ++i) {
      vp_tile tile;
      error = nullptr;
      status = vp_package_tile(package, i, &tile, &error);
      check(status, error);
      if (status != VP_OK) continue;
      std::memset(image.data() + VP_TILE_MEMORY_SIZE, 0x5a, 64);
      error = nullptr;
      status = vp_tile_image(package, tile.physical_tile, image.data(), VP_TILE_MEMORY_SIZE, &error);
      check(status, error);
      for (std::size_t k = 0; k < 64; ++k) expect(image[VP_TILE_MEMORY_SIZE + k] == 0x5a);
    }
    vp_tile past;
    error = nullptr;
    status = vp_package_tile(package, tiles, &past, &error);
    expect(status == VP_USAGE);
    check(status, error);
    if (valid) {
      // The input's tail as a runtime output.
      const std::string report = scratch() + "/run.vprof";
      error = nullptr;
      status = vp_profile(package, data + size / 2, size - size / 2, 1000, report.c_str(), &error);
      check(status, error);
      ::unlink(report.c_str());
    }
    vp_package_close(package);
  }
  vp_report* report = nullptr;
  error = nullptr;
  status = vp_report_open_memory(data, size, &report, &error);
  check(status, error);
  expect((status == VP_OK) == (report != nullptr));
  if (report) {
    (void)vp_report_clock_hz(report);
    const std::size_t tiles = vp_report_tile_count(report);
    for (std::size_t t = 0; t <= tiles && t < 64; ++t) {
      vp_report_tile_info info{};
      error = nullptr;
      status = vp_report_tile(report, t, &info, &error);
      check(status, error);
      expect((status == VP_OK) == (t < tiles));
      if (status != VP_OK) continue;
      for (std::size_t i = 0; i <= info.sample_count && i < 4096; ++i) {
        vp_sample sample;
        error = nullptr;
        status = vp_report_sample(report, t, i, &sample, &error);
        check(status, error);
        expect((status == VP_OK) == (i < info.sample_count));
        if (status == VP_OK) expect(std::strlen(sample.kernel) + std::strlen(sample.operation) < size + 1);
      }
    }
    vp_report_close(report);
  }
  return 0;
}
