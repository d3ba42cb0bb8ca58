// Where an output's bytes go once they leave its buffer: a file descriptor,
// or a compressor that wraps another sink (a ".gz" output is gzip over the
// file). A sink's failure is an errno value, which its output reports as
// the file's error.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace cli {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes every byte: 0, or the errno of the failure.
  virtual int write(const char* data, std::size_t size) = 0;
  // The stream's end (a compressor's last bytes): 0, or an errno.
  virtual int finish() { return 0; }
};

// Writes to a descriptor the caller owns, retrying short writes.
class DescriptorSink final : public Sink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  int write(const char* data, std::size_t size) override;

 private:
  int fd_;
};

// gzip (RFC 1952) of what it is given, written to `next`. Level 2: as fast
// as level 1 on our traces, and 8 to 9 % smaller.
class GzipSink final : public Sink {
 public:
  explicit GzipSink(Sink& next);
  ~GzipSink() override;
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;
  int write(const char* data, std::size_t size) override;
  int finish() override;

 private:
  int deflate_into_next(int flush);
  struct State;
  std::unique_ptr<State> state_;
  Sink& next_;
};

}  // namespace cli
