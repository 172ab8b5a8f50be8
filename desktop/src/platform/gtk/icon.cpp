// The default window icon: the page's own PNG icon decoded from the embedded files. When
// none can be decoded there is no default icon; nothing reports it.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstring>

#include "../../core/assets.hpp"
#include "../host.hpp"
#include "gobject_ptr.hpp"

namespace dayfold {
namespace {

// The stream borrows the vector's bytes without freeing them, so `png` must outlive it, which it
// does within this call.
std::optional<Image> decode_png(const std::vector<std::uint8_t>& png) {
  gtk::GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr));
  gtk::GObjectPtr<GdkPixbuf> decoded(gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr));
  if (!decoded) return std::nullopt;
  // The copy always has four channels, alpha or not in the source; FALSE means no colour is made
  // transparent.
  gtk::GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded.get(), FALSE, 0, 0, 0));
  if (!rgba) return std::nullopt;
  Image image;
  image.width = gdk_pixbuf_get_width(rgba.get());
  image.height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  // Rows are copied one at a time because the pixbuf's stride may pad each row; the result is
  // packed at width * 4, the stride the host's init() assumes.
  const auto row = static_cast<size_t>(image.width) * 4;
  image.rgba.resize(row * static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.rgba.data() + row * static_cast<size_t>(y),
                pixels + static_cast<ptrdiff_t>(stride) * y, row);
  }
  return image;
}

}  // namespace

// Candidates are tried in order; a missing asset, a failed decompression or an undecodable PNG
// moves on to the next.
std::optional<Image> default_window_icon(const AssetTable& assets) {
  constexpr std::array<std::string_view, 3> kCandidates = {
      "/icons/icon-192.png", "/icons/icon-512.png", "/icons/favicon-32.png"};
  for (auto path : kCandidates) {
    const Asset* asset = assets.find(path);
    if (!asset) continue;
    auto png = decompress(asset->data);
    if (!png) continue;
    if (auto image = decode_png(png.value())) return image;
  }
  return std::nullopt;
}

}  // namespace dayfold
