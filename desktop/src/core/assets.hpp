// The page's files as the build embedded them: one Brotli stream per path, looked up by
// path and decompressed on each request, plus the sorted 'sha256-...' texts of the scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "status.hpp"

namespace dayfold {

struct Asset {
  std::string_view path;               // "/js/app.js": leading "/", "/" between folders
  std::span<const std::uint8_t> data;  // the whole file as one Brotli stream
};

struct AssetTable {
  std::span<const Asset> entries;                   // sorted by path
  std::span<const std::string_view> script_hashes;  // sorted, one per ".js" file

  const Asset* find(std::string_view path) const;
};

// The table the build generated from the front-end folder.
AssetTable embedded_assets();

Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> brotli);

// The content type for a served file, from its name and, failing that, its first bytes.
std::string_view content_type(std::string_view path, std::span<const std::uint8_t> content);

}  // namespace dayfold
