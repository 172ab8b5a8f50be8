// A small ZIP reader for update packages: the central directory, stored and deflated entries,
// CRC-32 checked. No ZIP64, no encryption, no multi-disk archives: a release package needs
// none of them, and refusing them keeps the reader short enough to trust.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

namespace dayfold::update {

struct ZipEntry {
  std::string name;
  std::uint16_t method = 0;  // 0 stored, 8 deflated
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t size = 0;
  std::uint32_t local_header_offset = 0;
  bool directory = false;
};

// True when `bytes` begins like a ZIP archive (a local file header or an empty archive).
bool looks_like_zip(std::span<const std::uint8_t> bytes);

// Lists the entries in central-directory order.
Result<std::vector<ZipEntry>> list_zip(std::span<const std::uint8_t> archive);

// Extracts one entry; its size must not exceed `max_size`.
Result<std::vector<std::uint8_t>> extract_zip_entry(std::span<const std::uint8_t> archive,
                                                    const ZipEntry& entry,
                                                    std::uint32_t max_size = 1u << 30);

}  // namespace dayfold::update
