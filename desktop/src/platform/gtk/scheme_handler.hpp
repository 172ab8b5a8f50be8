// Serves the embedded page files under the app's own scheme and host ("dayfold://app/").
#pragma once

#include <webkit2/webkit2.h>

#include "../../core/assets.hpp"

namespace dayfold::gtk {

// Registers the scheme on `context` as secure and CORS-enabled (a secure context, so the
// page gets module scripts, IndexedDB and Web Crypto). `assets` must outlive the context.
void register_app_scheme(WebKitWebContext* context, const AssetTable* assets);

}  // namespace dayfold::gtk
