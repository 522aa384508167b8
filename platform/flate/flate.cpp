/*
 * Packs and unpacks whole buffers in memory through zlib. Deflate sizes its output up front and
 * finishes in one call, while Inflate and Gunzip share one loop and differ only in the window bits
 * they pass. Once zlib's state is set up, it is freed on success and on failure alike.
 */
#include "platform/flate/flate.h"

#include <zlib.h>

#include "platform/core/fmt.h"

namespace flate {

core::Result<std::string> Deflate(std::string_view data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return core::errors::New("flate: cannot create compressor");
  // The bound covers the worst case, so the single Z_FINISH call below can reach the stream's end;
  // it must be asked after the init, whose settings it depends on.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return core::errors::New("flate: compression failed");
  out.resize(z.total_out);
  return out;
}

namespace {

core::Result<std::string> InflateWith(std::string_view data, size_t max_size, int window_bits) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return core::errors::New("flate: cannot create decompressor");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      // The output buffer is fresh on each pass, so no progress means the input ran out before the
      // stream's end; empty input lands here too.
      if (rc == Z_BUF_ERROR) return core::errors::New("unexpected EOF");
      return core::errors::New(core::Sprintf("flate: corrupt input: %s", z.msg ? z.msg : "bad data"));
    }
    out.append(buf, sizeof buf - z.avail_out);
    // Checked after each chunk: out passes max_size by at most 16384 bytes before failing, and
    // exactly max_size is accepted.
    if (out.size() > max_size) {
      inflateEnd(&z);
      return core::Errorf("flate: inflated data exceeds %d bytes", static_cast<int64_t>(max_size));
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace

core::Result<std::string> Inflate(std::string_view data, size_t max_size) { return InflateWith(data, max_size, -15); }

// 16 + 15: zlib reads the gzip wrapper and checks its CRC and length.
core::Result<std::string> Gunzip(std::string_view data, size_t max_size) { return InflateWith(data, max_size, 31); }

}  // namespace flate
