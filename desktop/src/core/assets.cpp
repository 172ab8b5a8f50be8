// Lookup, decompression and content types of the embedded page files. Decompression runs
// per request: the program keeps the files only in their compressed form.
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace dayfold {

// Binary search over entries, so the table must stay sorted by path in the byte order that
// string_view's < uses; only an exact match counts, so "js/app.js" without its leading "/" gives
// nullptr.
const Asset* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != entries.end() && it->path == path ? &*it : nullptr;
}

Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> brotli) {
  // The unique_ptr frees the decoder state with BrotliDecoderDestroyInstance on every return path;
  // the null arguments select Brotli's default allocator.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return Error{"could not start the Brotli decoder"};
  std::vector<std::uint8_t> out;
  size_t available_in = brotli.size();
  const std::uint8_t* next_in = brotli.data();
  // One 64 KiB buffer is reused on each pass; the bytes written, from its start up to next_out,
  // are appended before the result is examined, so the output of the final pass is kept.
  std::array<std::uint8_t, 65536> buffer;
  while (true) {
    size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), buffer.data(), next_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // The whole input is handed over at once, so input left after a complete stream means
      // trailing bytes, and a request for more input means the stream ends early.
      if (available_in != 0) return Error{"embedded file has data after its Brotli stream"};
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Error{"embedded file is truncated"};
    return Error{std::string("embedded file is not valid Brotli: ") +
                 BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))};
  }
}

// Extensions match case-sensitively on the end of the path, so "/INDEX.HTML" falls through to the
// byte checks; ".js" cannot catch "a.mjs" because each suffix includes its dot.
std::string_view content_type(std::string_view path, std::span<const std::uint8_t> content) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kByExtension = {{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".woff2", "font/woff2"},
  }};
  for (const auto& [extension, type] : kByExtension) {
    if (path.ends_with(extension)) return type;
  }
  auto starts = [&](std::string_view magic) {
    // Each character of the signature is cast to unsigned before comparing, so bytes such as 0x89
    // match even where char is signed.
    return content.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), content.begin(),
                      [](char m, std::uint8_t c) { return static_cast<std::uint8_t>(m) == c; });
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("<!DOCTYPE html") || starts("<!doctype html") || starts("<html")) {
    return "text/html; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace dayfold
