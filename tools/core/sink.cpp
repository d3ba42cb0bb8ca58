/*
 * Writes bytes to a descriptor, either directly or through zlib's deflate with the gzip wrapper.
 * GzipSink gives its input to deflate in pieces and passes each 128 KiB of output on to the next
 * sink. finish() emits the stream's last bytes. If deflateInit2 fails, every later write() and
 * finish() returns ENOMEM.
 */
#include "core/sink.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

namespace cli {

int DescriptorSink::write(const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes would repeat forever, so it counts as EIO; a negative one returns its
    // errno.
    if (n <= 0) return n < 0 ? errno : EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

struct GzipSink::State {
  z_stream stream{};
  bool ready = false;
  std::vector<unsigned char> out = std::vector<unsigned char>(std::size_t{1} << 17);
};

GzipSink::GzipSink(Sink& next) : state_(std::make_unique<State>()), next_(next) {
  // The gzip wrapper (window bits + 16), as zlib's own gz files write it.
  state_->ready = deflateInit2(&state_->stream, 2, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipSink::~GzipSink() {
  if (state_->ready) deflateEnd(&state_->stream);
}

int GzipSink::deflate_into_next(int flush) {
  z_stream& z = state_->stream;
  for (;;) {
    z.next_out = state_->out.data();
    z.avail_out = static_cast<uInt>(state_->out.size());
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return EIO;
    const std::size_t made = state_->out.size() - z.avail_out;
    if (made > 0) {
      if (int e = next_.write(reinterpret_cast<const char*>(state_->out.data()), made); e != 0) return e;
    }
    // Z_FINISH is done only at Z_STREAM_END. Otherwise the piece is taken once avail_in is 0 and
    // the buffer was not filled, since a full buffer may leave output waiting in zlib.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) return 0;
  }
}

int GzipSink::write(const char* data, std::size_t size) {
  if (!state_->ready) return ENOMEM;
  z_stream& z = state_->stream;
  while (size > 0) {
    // avail_in is a uInt, so input goes in at most 1 GiB at a time.
    const auto piece = static_cast<uInt>(std::min<std::size_t>(size, std::size_t{1} << 30));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = piece;
    if (int e = deflate_into_next(Z_NO_FLUSH); e != 0) return e;
    data += piece;
    size -= piece;
  }
  return 0;
}

int GzipSink::finish() {
  if (!state_->ready) return ENOMEM;
  state_->stream.next_in = nullptr;
  state_->stream.avail_in = 0;
  return deflate_into_next(Z_FINISH);
}

}  // namespace cli
