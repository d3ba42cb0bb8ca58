// Peak resident memory of one operation on a device-scale workload, in a
// fresh process, relative to the bytes it works on.
//   vorn-package-memprobe read|write|view-validate|view-load|report-view
// prints: <mode> message_bytes=N extra_peak_bytes=M ratio=R
//
// read, write: the owned reader and writer on W1, against the message size.
// view-validate: MappedFile + PackageView::open + validate on the W1 file,
//   against the file size (the data pages must stay untouched).
// view-load: the same and every tile image, against the file size.
// report-view: ProfileReportView::open and a walk over every sample of the
//   1472 x 1000 report file, against the file size.

#include <malloc.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "workloads.hpp"

namespace {

using namespace vorn_package;

std::size_t status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::strlen(key)));
  }
  return 0;
}

// Sets the peak to the current resident size.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

// Writes the file and drops it from the page cache, as for a package just
// copied to the machine: what the operation reads then shows as what it
// maps. (With the file cached, the kernel maps whole cached folios, up to
// megabytes, around every page touched; they are shared cache, not memory
// the operation takes, but they count as resident.)
std::string write_cold_file(const std::vector<std::uint8_t>& bytes) {
  std::string path = "/tmp/vorn-package-memprobe-" + std::to_string(getpid());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  std::vector<std::uint8_t> bytes;
  std::size_t before = 0, peak = 0;
  auto start = [&] {
    malloc_trim(0);
    before = status_kib("VmRSS:");
    return reset_peak();
  };
  if (mode == "write" || mode == "read") {
    auto app = std::make_unique<Application>(workloads::w1());
    if (mode == "write") {
      if (!start() || !app->write(bytes)) return 1;
      peak = status_kib("VmHWM:");
    } else {
      if (!app->write(bytes)) return 1;
      app.reset();
      if (!start()) return 1;  // the input is resident before
      auto read = Application::read(bytes);
      if (!read) return 1;
      peak = status_kib("VmHWM:");
    }
  } else if (mode == "view-validate" || mode == "view-load" || mode == "report-view") {
    std::string path;
    if (mode == "report-view") {
      auto w = workloads::w4();
      auto report = w.app.profile_report(w.runtime_output, 1500000000);
      if (!report || !report->write(bytes)) return 1;
    } else {
      if (!workloads::w1().write(bytes)) return 1;
    }
    path = write_cold_file(bytes);
    const std::size_t size = bytes.size();
    std::vector<std::uint8_t>().swap(bytes);
    bytes.resize(0);
    if (!start()) return 1;
    std::uint64_t sum = 0;
    {
      auto file = MappedFile::open(path);
      if (!file) return 1;
      if (mode == "report-view") {
        auto view = ProfileReportView::open(file->bytes());
        if (!view) return 1;
        for (auto tile : view->tiles()) {
          for (auto sample : tile.samples()) sum += sample.end_cycle() - sample.start_cycle() + sample.step().kernel().size();
        }
      } else {
        auto view = PackageView::open(file->bytes());
        if (!view || !view->validate()) return 1;
        if (mode == "view-load") {
          for (auto tile : view->tiles()) {
            auto image = view->tile_image(tile.physical_tile());
            if (!image) return 1;
            sum += image->size();  // each image is dropped once built, as a loader places it
          }
        }
      }
      peak = status_kib("VmHWM:");
    }
    std::remove(path.c_str());
    bytes.resize(0);
    const double extra = static_cast<double>(peak - before) * 1024.0;
    std::printf("%s message_bytes=%zu extra_peak_bytes=%.0f ratio=%.4f sum=%llu\n", mode.c_str(), size, extra,
                extra / static_cast<double>(size), static_cast<unsigned long long>(sum));
    return 0;
  } else {
    std::fprintf(stderr, "usage: %s read|write|view-validate|view-load|report-view\n", argv[0]);
    return 2;
  }
  const double extra = static_cast<double>(peak - before) * 1024.0;
  std::printf("%s message_bytes=%zu extra_peak_bytes=%.0f ratio=%.3f\n", mode.c_str(), bytes.size(), extra,
              extra / static_cast<double>(bytes.size()));
  return 0;
}
