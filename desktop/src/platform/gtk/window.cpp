// A window with one web view: the navigation guard on every navigation, the page scripts
// injected at document start, and the command channel whose messages go to the program's
// dispatcher. Every frame of a page can post to a WebKit message channel, so the transport
// given to the app page's top frame adds a key that only that frame holds: a message with
// the key comes from the app page, any other from some other frame.
#include <cstdio>
#include <string>

#include "../../core/config.hpp"
#include "../../core/script_string.hpp"
#include "gtk_host.hpp"

namespace dayfold::gtk {
namespace {

std::string app_url(std::string_view page) {
  return std::string(config::kAppOrigin) + "/" + std::string(page);
}

// The name of the WebKit message channel behind the transport.
constexpr std::string_view kChannel = "dayfoldHost";

// 128 random bits as hex: the key of one window's transport.
std::string new_transport_key() {
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", g_random_int());
    key += part;
  }
  return key;
}

// Defines the transport that the host's page interface takes (see kPostFunction).
std::string transport_script(std::string_view key) {
  const std::string handler = "window.webkit.messageHandlers." + std::string(kChannel);
  return "(() => {\n  const handler = " + handler + ";\n  const key = " + script_string(key) +
         ";\n  Object.defineProperty(window, " + script_string(kPostFunction) +
         ", {\n    value: (text) => handler.postMessage(key + String(text)),\n"
         "    configurable: true,\n  });\n})();\n";
}

void add_user_script(WebKitUserContentManager* content, const std::string& source,
                     const char* const* allow_list) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Owns a pending reply to one command call. It is released on the main thread only.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

void send_reply(PendingReply& pending, const Result<nlohmann::json>& answer) {
  if (!answer) {
    webkit_script_message_reply_return_error_message(pending.reply, answer.error().message.c_str());
    return;
  }
  const std::string text = script_json(answer.value());
  GObjectPtr<JSCValue> value(jsc_value_new_from_json(pending.context, text.c_str()));
  webkit_script_message_reply_return_value(pending.reply, value.get());
}

}  // namespace

GtkAppWindow::GtkAppWindow(GtkHost& host, WindowSpec spec)
    : host_(host), spec_(std::move(spec)), key_(new_transport_key()) {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // Only the top frame of a page served from the embedded files gets the scripts and the key.
  const std::string allowed = std::string(config::kAppOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  add_user_script(content.get(), transport_script(key_), allow_list);
  for (std::string_view source : host_.context().page_scripts) {
    add_user_script(content.get(), std::string(source), allow_list);
  }
  const std::string channel(kChannel);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                         channel.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(on_message), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host_.web_context(),
                                       "user-content-manager", content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A ledger page needs no GPU compositing; without it the web process stays much smaller
  // (and software GL on machines without a GPU is not dragged in).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, spec_.title.c_str());
  gtk_window_set_default_size(window_, spec_.width, spec_.height);
  GdkGeometry hints{};
  hints.min_width = spec_.min_width;
  hints.min_height = spec_.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_size_request(GTK_WIDGET(view_), spec_.min_width, spec_.min_height);
  if (spec_.centred) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

GtkAppWindow::~GtkAppWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

void GtkAppWindow::load_start_page() {
  // The load first: it starts the web process, which then starts up while the window maps.
  webkit_web_view_load_uri(view_, app_url(spec_.page).c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
}

std::string GtkAppWindow::title() const {
  const char* t = window_ ? gtk_window_get_title(window_) : nullptr;
  return t ? t : "";
}

WindowFacts GtkAppWindow::facts() const {
  WindowFacts f;
  if (!window_) return f;
  GtkWidget* widget = GTK_WIDGET(window_);
  gtk_window_get_size(window_, &f.inner.width, &f.inner.height);
  f.outer = f.inner;
  f.scale = gtk_widget_get_scale_factor(widget);
  f.decorated = gtk_window_get_decorated(window_);
  f.resizable = gtk_window_get_resizable(window_);
  f.maximized = gtk_window_is_maximized(window_);
  f.focused = gtk_window_is_active(window_);
  f.visible = gtk_widget_get_visible(widget);
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    const GdkWindowState state = gdk_window_get_state(gdk);
    f.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    f.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    gdk_window_get_origin(gdk, &f.inner.x, &f.inner.y);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    f.outer = {frame.x, frame.y, frame.width, frame.height};
  } else {
    gtk_window_get_position(window_, &f.outer.x, &f.outer.y);
    f.inner.x = f.outer.x;
    f.inner.y = f.outer.y;
  }
  return f;
}

void GtkAppWindow::unminimize() {
  if (window_) gtk_window_deiconify(window_);
}

void GtkAppWindow::show() {
  if (window_) gtk_widget_show(GTK_WIDGET(window_));
}

void GtkAppWindow::focus() {
  if (window_) gtk_window_present(window_);
}

void GtkAppWindow::toggle_maximize() {
  if (!window_) return;
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

void GtkAppWindow::toggle_devtools() {
  if (!view_) return;
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
}

Status GtkAppWindow::print_page() {
  if (!view_) return Error{"the window is closed"};
  // The answer goes out first; the dialog opens when the loop next runs.
  g_object_ref(view_);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* view = WEBKIT_WEB_VIEW(data);
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
        if (gtk_widget_is_toplevel(top)) {
          GObjectPtr<WebKitPrintOperation> op(webkit_print_operation_new(view));
          webkit_print_operation_run_dialog(op.get(), GTK_WINDOW(top));
        }
        return G_SOURCE_REMOVE;
      },
      view_, g_object_unref);
  return Ok{};
}

void GtkAppWindow::evaluate_script(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean GtkAppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool allowed = self->spec_.on_navigation && self->spec_.on_navigation(uri ? uri : "");
  // The program has one window: an allowed address that asks for a new one opens nothing.
  if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean GtkAppWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  PageMessage message;
  message.window = self;
  GtkHost* host = &self->host_;
  message.respond = [host, pending](Result<nlohmann::json> answer) mutable {
    // Answered from any thread; the reply is sent, and released, on the main thread.
    host->post([p = std::exchange(pending, nullptr), a = std::move(answer)] { send_reply(*p, a); });
  };
  if (jsc_value_is_string(value)) {
    GCharPtr text(jsc_value_to_string(value));
    std::string_view sent = text ? text.get() : "";
    // Judged by the frame that posted it: only the app page's top frame holds the key.
    message.app_page = sent.starts_with(self->key_);
    if (message.app_page) sent.remove_prefix(self->key_.size());
    message.text = std::string(sent);
  }
  self->host_.dispatch(std::move(message));
  return TRUE;
}

gboolean GtkAppWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
  self->host_.window_closing(*self);
  return FALSE;
}

void GtkAppWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->host_.window_destroyed(*self);  // deletes self
}

}  // namespace dayfold::gtk
