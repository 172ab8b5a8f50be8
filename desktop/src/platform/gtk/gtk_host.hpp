// The GTK and WebKitGTK back end: the host with its event loop, and a window holding one
// web view. Components of this back end reach the toolkit objects through these classes.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../host.hpp"
#include "gobject_ptr.hpp"

namespace dayfold::gtk {

class GtkHost;

class GtkAppWindow final : public Window {
 public:
  GtkAppWindow(GtkHost& host, WindowSpec spec);
  ~GtkAppWindow() override;
  GtkAppWindow(const GtkAppWindow&) = delete;
  GtkAppWindow& operator=(const GtkAppWindow&) = delete;

  const std::string& label() const override { return spec_.label; }
  std::string title() const override;
  WindowFacts facts() const override;
  void unminimize() override;
  void show() override;
  void focus() override;
  void toggle_maximize() override;
  void toggle_devtools() override;
  Status print_page() override;
  void evaluate_script(const std::string& script) override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  void load_start_page();

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  GtkHost& host_;
  WindowSpec spec_;
  const std::string key_;        // proves that a message comes from the app page's top frame
  GtkWindow* window_ = nullptr;  // owned by GTK; nullptr once destroyed
  WebKitWebView* view_ = nullptr;
};

class GtkHost final : public Host {
 public:
  GtkHost(HostBuilder builder, std::shared_ptr<const HostContext> context);
  ~GtkHost() override;

  Status init();  // core services, then the components in order

  const HostContext& context() const override { return *context_; }
  AppOrigin origin() const override;
  Result<Window*> create_window(WindowSpec spec) override;
  Window* window(std::string_view label) override;
  std::vector<Window*> windows() override;
  std::vector<Monitor> monitors() override;
  std::optional<std::pair<int, int>> cursor_position() override;
  std::string theme() override;
  std::optional<std::string> user_folder(UserFolder folder) override;
  void post(std::function<void()> task) override;
  Opener* opener() override { return opener_; }
  Dialogs* dialogs() override { return dialogs_; }
  int run() override;
  void exit(int code) override;

  WebKitWebContext* web_context() const { return web_context_.get(); }
  // Hands a page's message to the program's dispatcher.
  void dispatch(PageMessage message);
  void window_closing(GtkAppWindow& window);
  void window_destroyed(GtkAppWindow& window);

 private:
  std::shared_ptr<const HostContext> context_;
  std::vector<std::unique_ptr<Component>> components_;
  SetupHook setup_;
  Dispatcher dispatcher_;
  Opener* opener_ = nullptr;
  Dialogs* dialogs_ = nullptr;
  GObjectPtr<WebKitWebContext> web_context_;
  std::map<std::string, std::unique_ptr<GtkAppWindow>, std::less<>> windows_;
  int exit_code_ = 0;
};

}  // namespace dayfold::gtk
