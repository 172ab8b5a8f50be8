// Hands an address, whole and unchanged, to the desktop's default handler for its scheme.
#include <gio/gio.h>

#include "gtk_host.hpp"

namespace dayfold {
namespace {

class GioOpener final : public Opener {
 public:
  std::string_view name() const override { return "opener"; }
  Status init(Host&) override { return Ok{}; }

  Status open_url(const std::string& url) override {
    GError* raw = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) return Ok{};
    gtk::GErrorPtr error(raw);
    return Error{error ? error->message : "no program opens this address"};
  }
};

}  // namespace

std::unique_ptr<Opener> make_opener() {
  return std::make_unique<GioOpener>();
}

}  // namespace dayfold
