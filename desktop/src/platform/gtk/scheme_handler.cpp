// Each request is looked up by path and decompressed on the spot; only the app's own host
// name is served, and anything not in the table answers 404. Pages carry one policy, on
// frames only (see finish()).
#include "scheme_handler.hpp"

#include <string>
#include <vector>

#include "../../core/config.hpp"
#include "gobject_ptr.hpp"

namespace dayfold::gtk {
namespace {

void finish(WebKitURISchemeRequest* request, std::vector<std::uint8_t> body, int status,
            const char* reason, std::string_view type) {
  auto* owned = new std::vector<std::uint8_t>(std::move(body));  // freed with the GBytes
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(type).c_str());
  if (type.starts_with("text/html")) {
    // Frames inside a page may show only the app's own files. WebKitGTK does not say which
    // frame a navigation is for, so without this a frame's navigation would meet the
    // navigation guard as if it were the window's and could hand addresses to the opener.
    // The engine checks this policy before the guard is asked; it restricts nothing else.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", "frame-src 'self'");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void not_found(WebKitURISchemeRequest* request) {
  const std::string text = "Not Found";
  finish(request, {text.begin(), text.end()}, 404, "Not Found", "text/plain; charset=utf-8");
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetTable*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return not_found(request);
  const char* host = g_uri_get_host(uri);
  const std::string path = g_uri_get_path(uri);
  const bool ours = host && config::kAppHost == host;
  g_uri_unref(uri);
  const Asset* asset = ours ? assets->find(path) : nullptr;
  if (!asset) return not_found(request);
  auto plain = decompress(asset->data);
  if (!plain) {
    GErrorPtr failure(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, plain.error().message.c_str()));
    webkit_uri_scheme_request_finish_error(request, failure.get());
    return;
  }
  const auto type = content_type(path, plain.value());
  finish(request, std::move(plain.value()), 200, "OK", type);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const AssetTable* assets) {
  const std::string scheme(config::kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve,
                                         const_cast<AssetTable*>(assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace dayfold::gtk
