// gzip framing is written and read here; zlib does only the raw deflate
// stream, so the header bytes are exactly ours and the checks and their
// error texts are in one place.
#include "offline/body_gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace velto::offline {
namespace {

// Packs bytes into one gzip member and unpacks one again, wholly in memory. Compression lays down
// the fixed header, runs raw deflate through a 16 KiB output buffer, then appends the CRC-32 and
// the length of the uncompressed bytes. Decompression walks the header to find where the deflate
// data begin, inflates from there and compares the trailer with what came out. Both directions
// share one checksum helper, and the little-endian helpers mirror each other. Once initialised, a
// z_stream is ended on every return path, and no state outlives a call.
constexpr unsigned char kHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

// RFC 1952 section 2.3.1 flag bits.
constexpr unsigned kFhcrc = 0x02;
constexpr unsigned kFextra = 0x04;
constexpr unsigned kFname = 0x08;
constexpr unsigned kFcomment = 0x10;
// The top three bits. One that is set could announce a field of unknown length, so the start of
// the data could not be found.
constexpr unsigned kFreserved = 0xE0;

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Requires at + 4 <= s.size(). The cast to unsigned char keeps bytes from 0x80 up from
// sign-extending over the higher bits.
std::uint32_t get_le32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// CRC-32 over any length (zlib takes uInt lengths).
std::uint32_t crc_of(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t at = 0;
  while (at < bytes.size()) {
    // With a 32-bit uInt, 5 GiB is summed as 4294967295 bytes and then 1073741825, the running crc
    // carried from one call to the next.
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, std::numeric_limits<uInt>::max());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + at), static_cast<uInt>(n));
    at += n;
  }
  return static_cast<std::uint32_t>(crc);
}

// Where the deflate data begin after a valid header, or npos.
std::size_t header_end(std::string_view gz, bool& truncated) {
  truncated = false;
  if (gz.size() < 10) {
    // Input that starts with the magic but stops early counts as cut short: 1F 8B 08 gives
    // "unexpected end", while empty input or a lone 1F gives "invalid gzip header".
    truncated = gz.size() >= 2 && static_cast<unsigned char>(gz[0]) == 0x1F &&
                static_cast<unsigned char>(gz[1]) == 0x8B;
    return std::string_view::npos;
  }
  if (static_cast<unsigned char>(gz[0]) != 0x1F || static_cast<unsigned char>(gz[1]) != 0x8B ||
      static_cast<unsigned char>(gz[2]) != 0x08) {
    return std::string_view::npos;
  }
  const unsigned flags = static_cast<unsigned char>(gz[3]);
  if (flags & kFreserved) return std::string_view::npos;
  std::size_t at = 10;
  // The optional fields have no offsets of their own, so they must be passed in this order: extra,
  // name, comment, header checksum. Length bytes 05 01 mean 261, which moves `at` from 10 to 273.
  // A length that runs past the end is caught by the search for a NUL or by the last size check.
  if (flags & kFextra) {
    if (gz.size() < at + 2) return truncated = true, std::string_view::npos;
    const std::size_t xlen = static_cast<unsigned char>(gz[at]) | (static_cast<unsigned char>(gz[at + 1]) << 8);
    at += 2 + xlen;
  }
  for (unsigned flag : {kFname, kFcomment}) {
    if (!(flags & flag)) continue;
    const std::size_t nul = gz.find('\0', at);
    if (nul == std::string_view::npos) return truncated = true, std::string_view::npos;
    at = nul + 1;
  }
  if (flags & kFhcrc) at += 2;
  if (at > gz.size()) return truncated = true, std::string_view::npos;
  return at;
}

}  // namespace

Result<std::string> gzip_bytes(std::string_view bytes) {
  z_stream zs{};
  // Negative window bits: a raw deflate stream; the gzip frame is ours.
  if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("gzip: {}", zs.msg ? zs.msg : "cannot initialise the compressor");
  }
  std::string out(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  std::size_t in_at = 0;
  char buf[16384];
  int rc = Z_OK;
  do {
    const std::size_t left = bytes.size() - in_at;
    const uInt chunk = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max() / 2));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + in_at));
    zs.avail_in = chunk;
    // Z_FINISH goes with the last chunk only. Empty input gets it on the first round (0 + 0 == 0),
    // so it still yields a complete stream.
    const int flush = (in_at + chunk == bytes.size()) ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        return fail("gzip: compressor failed");
      }
      // A completely filled buffer may mean that more output is pending, so deflate runs again
      // until it leaves room.
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    in_at += chunk - zs.avail_in;
  } while (rc != Z_STREAM_END);
  deflateEnd(&zs);
  put_le32(out, crc_of(bytes));
  // The length is kept modulo 2^32: 4294967301 bytes are recorded as 5.
  put_le32(out, static_cast<std::uint32_t>(bytes.size() & 0xFFFFFFFFu));
  return out;
}

Result<std::string> gunzip_bytes(std::string_view gz) {
  bool truncated = false;
  const std::size_t start = header_end(gz, truncated);
  if (start == std::string_view::npos) {
    if (truncated) return fail("unexpected end of gzip stream");
    return fail("invalid gzip header");
  }
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return fail("gzip: cannot initialise the decompressor");
  std::string out;
  std::size_t in_at = start;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const std::size_t left = gz.size() - in_at;
    const uInt chunk = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max() / 2));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + in_at));
    zs.avail_in = chunk;
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Output is kept before rc is examined, because the final bytes can arrive together with
    // Z_STREAM_END.
    out.append(buf, sizeof buf - zs.avail_out);
    // Input that inflate left unread is not counted, so after the loop in_at stands on the first
    // trailer byte.
    in_at += chunk - zs.avail_in;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      inflateEnd(&zs);
      return fail("corrupt deflate stream");
    }
    if (rc == Z_MEM_ERROR) {
      inflateEnd(&zs);
      return fail("gzip: out of memory");
    }
    // No progress with all input used: the stream was cut short.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && in_at == gz.size() && zs.avail_out != 0)) {
      inflateEnd(&zs);
      return fail("unexpected end of gzip stream");
    }
  }
  inflateEnd(&zs);
  if (gz.size() - in_at < 8) return fail("unexpected end of gzip stream");
  if (get_le32(gz, in_at) != crc_of(out) ||
      get_le32(gz, in_at + 4) != static_cast<std::uint32_t>(out.size() & 0xFFFFFFFFu)) {
    return fail("corrupt gzip stream does not have a matching checksum");
  }
  return out;
}

}  // namespace velto::offline
