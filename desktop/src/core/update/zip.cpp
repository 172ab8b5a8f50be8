// ZIP reading: find the end-of-central-directory record from the back, walk the central
// directory, and read each entry's data after its local header. Every offset is checked
// against the archive's length before it is read.
#include "zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace dayfold::update {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
// Fixed sizes of the end record, a central-directory header and a local header, not counting their
// variable name, extra and comment fields.
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;

// Little-endian reads. Callers must first make sure that at+1 (for u16) or at+3 (for u32) lies
// inside `b`.
std::uint16_t u16(std::span<const std::uint8_t> b, size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

// Only a quick test of the first four bytes: a local header, or the end record of an empty
// archive. list_zip does the real parsing.
bool looks_like_zip(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 4 && (u32(bytes, 0) == kLocalHeader || u32(bytes, 0) == kEndOfDirectory);
}

Result<std::vector<ZipEntry>> list_zip(std::span<const std::uint8_t> a) {
  if (a.size() < kEndSize) return Error{"the package is not a ZIP archive"};
  // The end record sits at the very end, possibly followed by a comment of up to 65535 bytes.
  size_t end = std::string::npos;
  // The search window runs from size - 22 down to size - 22 - 65535, or down to 0 for a smaller
  // archive.
  size_t lowest = a.size() > kEndSize + 0xffff ? a.size() - kEndSize - 0xffff : 0;
  // Decrementing in the condition makes a.size() - kEndSize the first offset tested and `lowest`
  // the last, with no unsigned wraparound. A record counts only if its comment length reaches
  // exactly to the end; a 100-byte archive with no comment has its record at 78.
  for (size_t at = a.size() - kEndSize + 1; at-- > lowest;) {
    if (u32(a, at) == kEndOfDirectory && at + kEndSize + u16(a, at + 20) == a.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) return Error{"the package is not a ZIP archive"};
  // A nonzero disk number means a split archive.
  if (u16(a, end + 4) != 0 || u16(a, end + 6) != 0) {
    return Error{"multi-part ZIP archives are not supported"};
  }
  std::uint16_t count = u16(a, end + 10);
  std::uint32_t dir_size = u32(a, end + 12);
  std::uint32_t dir_offset = u32(a, end + 16);
  // All-ones values mean the real numbers are kept in ZIP64 records, which this reader does not
  // read.
  if (count == 0xffff || dir_size == 0xffffffff || dir_offset == 0xffffffff) {
    return Error{"ZIP64 archives are not supported"};
  }
  // The sum is taken in 64 bits so it cannot wrap. The directory must end at or before the end
  // record.
  if (static_cast<std::uint64_t>(dir_offset) + dir_size > end) {
    return Error{"the ZIP archive's directory lies outside the archive"};
  }

  std::vector<ZipEntry> entries;
  size_t at = dir_offset;
  for (std::uint16_t i = 0; i < count; ++i) {
    // Each header is bounds-checked against the end record before any of its fields is read.
    if (at + kCentralSize > end || u32(a, at) != kCentralHeader) {
      return Error{"the ZIP archive's directory is damaged"};
    }
    std::uint16_t flags = u16(a, at + 8);
    size_t name_len = u16(a, at + 28), extra_len = u16(a, at + 30), comment_len = u16(a, at + 32);
    if (at + kCentralSize + name_len + extra_len + comment_len > end) {
      return Error{"the ZIP archive's directory is damaged"};
    }
    ZipEntry e;
    e.method = u16(a, at + 10);
    e.crc32 = u32(a, at + 16);
    e.compressed_size = u32(a, at + 20);
    e.size = u32(a, at + 24);
    e.local_header_offset = u32(a, at + 42);
    // The name is copied as raw bytes, and its encoding is not checked.
    e.name.assign(reinterpret_cast<const char*>(a.data() + at + kCentralSize), name_len);
    e.directory = !e.name.empty() && e.name.back() == '/';
    // Bit 0 of the flags marks an encrypted entry, and one such entry fails the whole listing.
    if (flags & 1) return Error{"encrypted ZIP entries are not supported"};
    if (e.compressed_size == 0xffffffff || e.size == 0xffffffff ||
        e.local_header_offset == 0xffffffff) {
      return Error{"ZIP64 archives are not supported"};
    }
    entries.push_back(std::move(e));
    // Moves past this header and its name, extra and comment fields to the next header.
    at += kCentralSize + name_len + extra_len + comment_len;
  }
  return entries;
}

Result<std::vector<std::uint8_t>> extract_zip_entry(std::span<const std::uint8_t> a,
                                                    const ZipEntry& e, std::uint32_t max_size) {
  size_t at = e.local_header_offset;
  if (at + kLocalSize > a.size() || u32(a, at) != kLocalHeader) {
    return Error{"the ZIP entry \"" + e.name + "\" is damaged"};
  }
  // The data starts after the local header's own name and extra lengths, which can differ from the
  // central directory's.
  size_t data = at + kLocalSize + u16(a, at + 26) + u16(a, at + 28);
  if (data + e.compressed_size > a.size()) {
    return Error{"the ZIP entry \"" + e.name + "\" lies outside the archive"};
  }
  // The unpacked size is checked before any allocation, so a forged size cannot force a huge
  // buffer.
  if (e.size > max_size) return Error{"the ZIP entry \"" + e.name + "\" is too large"};
  std::span<const std::uint8_t> packed = a.subspan(data, e.compressed_size);

  std::vector<std::uint8_t> out;
  if (e.method == 0) {
    // A stored entry must have equal packed and unpacked sizes.
    if (e.compressed_size != e.size) return Error{"the ZIP entry \"" + e.name + "\" is damaged"};
    out.assign(packed.begin(), packed.end());
  } else if (e.method == 8) {
    out.resize(e.size);
    z_stream z{};
    // Negative window bits select raw deflate, because ZIP entry data carries no zlib header.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Error{"the decompressor could not start"};
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // A single Z_FINISH call writes into a buffer of exactly e.size. Data that ends early, or
    // needs more room than that, is refused.
    int rc = inflate(&z, Z_FINISH);
    bool whole = rc == Z_STREAM_END && z.total_out == e.size;
    inflateEnd(&z);
    if (!whole) return Error{"the ZIP entry \"" + e.name + "\" does not decompress"};
  } else {
    return Error{"the ZIP entry \"" + e.name + "\" uses an unsupported compression method"};
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes at most uInt bytes a call.
  for (size_t off = 0; off < out.size();) {
    uInt n =
        static_cast<uInt>(std::min<size_t>(out.size() - off, std::numeric_limits<uInt>::max()));
    crc = crc32(crc, out.data() + off, n);
    off += n;
  }
  // The CRC of the unpacked bytes must match the one in the central directory.
  if (crc != e.crc32) return Error{"the ZIP entry \"" + e.name + "\" fails its checksum"};
  return out;
}

}  // namespace dayfold::update
