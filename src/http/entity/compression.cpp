/*
 * Compresses a whole buffer in memory with a single zlib call and turns zlib's error codes into
 * failed results.
 */
#include "http/entity/compression.h"

#include <zlib.h>

namespace sunup::http {

Result<std::string> gzipCompress(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16 asks zlib for the gzip wrapper.
  if (int rc = deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY); rc != Z_OK)
    return fail("gzip: deflateInit2: error " + std::to_string(rc));
  // deflateBound gives the worst-case size for this stream's settings, so one Z_FINISH call has
  // room to end the stream; the string is cut to the bytes written afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("gzip: deflate: error " + std::to_string(rc));
  return out;
}

}  // namespace sunup::http
