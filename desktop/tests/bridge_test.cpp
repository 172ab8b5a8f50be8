// The page bridge without a window: how a page's message is read, which calls the grant
// refuses, and every rejection text the page can receive, against a small in-memory host.
#include "app/bridge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/commands.hpp"

namespace dayfold {
namespace {

using nlohmann::json;

// Stands in for a real window, reporting fixed facts and recording print calls and evaluated
// scripts so tests can check what a command did.
class FakeWindow final : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  std::string title() const override { return "Dayfold"; }
  WindowFacts facts() const override {
    WindowFacts f;
    // The last two values are what plugin:window|inner_size answers: width 1100 and height 760.
    f.inner = {10, 20, 1100, 760};
    f.outer = f.inner;
    f.visible = true;
    return f;
  }
  void unminimize() override {}
  void show() override {}
  void focus() override {}
  void toggle_maximize() override {}
  void toggle_devtools() override {}
  // Counting calls lets tests prove that a refused print_page never reached the window.
  Status print_page() override {
    ++prints;
    return Ok{};
  }
  // Keeps each script instead of running it, so the event test can inspect the exact text sent to
  // the page.
  void evaluate_script(const std::string& script) override { scripts.push_back(script); }

  int prints = 0;
  std::vector<std::string> scripts;

 private:
  std::string label_;
};

// A host with one window "main" and no dialog or opener service.
class FakeHost final : public Host {
 public:
  const HostContext& context() const override { return context_; }
  AppOrigin origin() const override { return {"dayfold", std::nullopt}; }
  // Always fails; none of these tests creates a window.
  Result<Window*> create_window(WindowSpec) override { return Error{"not here"}; }
  // Only "main" resolves; any other label gives null, which the bridge answers as "window not
  // found" or "webview not found".
  Window* window(std::string_view label) override { return label == "main" ? &main : nullptr; }
  std::vector<Window*> windows() override { return {&main}; }
  std::vector<Monitor> monitors() override {
    // A single monitor, so a point as far out as x = 1e300 lies on none and monitor_from_point
    // answers null.
    return {{"M", {0, 0, 1600, 1000}, {0, 0, 1600, 970}, 1.0}};
  }
  // With no cursor position, plugin:window|cursor_position is rejected with "the cursor position
  // is not available".
  std::optional<std::pair<int, int>> cursor_position() override { return std::nullopt; }
  std::string theme() override { return "light"; }
  // No folder is known, so resolving "download" fails with "the download folder is not known on
  // this system".
  std::optional<std::string> user_folder(UserFolder) override { return std::nullopt; }
  // Runs the task at once on the caller's thread, so any work the bridge posts finishes inside
  // handle and send can check the answer immediately.
  void post(std::function<void()> task) override { task(); }
  Opener* opener() override { return nullptr; }
  // With no dialog service, a well-formed save_file is rejected with "the dialog service is not
  // available".
  Dialogs* dialogs() override { return nullptr; }
  int run() override { return 0; }
  void exit(int) override {}

  FakeWindow main{"main"};

 private:
  HostContext context_;
};

// The name and identifier set here are what plugin:app|name and plugin:app|identifier answer.
std::shared_ptr<const AppContext> test_context() {
  auto ctx = std::make_shared<AppContext>();
  ctx->package.name = "Dayfold";
  ctx->host.identifier = "app.dayfold.desktop";
  return ctx;
}

class PageBridge : public ::testing::Test {
 protected:
  // Sends one message as the page in window "main" would (or another frame, with
  // app_page false) and answers what the page's promise would settle with.
  Result<json> send(std::optional<std::string> text, bool app_page = true, Window* from = nullptr) {
    // respond writes into this local through a reference, so the bridge must answer before handle
    // returns; otherwise the check below reports "no answer".
    std::optional<Result<json>> answer;
    PageMessage message;
    message.text = std::move(text);
    message.window = from ? from : &host_.main;
    message.app_page = app_page;
    message.respond = [&answer](Result<json> a) { answer.emplace(std::move(a)); };
    bridge_.handle(host_, std::move(message));
    EXPECT_TRUE(answer.has_value()) << "no answer";
    // A missing answer becomes an error result, so callers' assertions fail with a message instead
    // of an exception from value().
    return answer.value_or(Error{"no answer"});
  }
  Result<json> call(const json& message, bool app_page = true) {
    // The JSON is serialised to text, the only form a page can post.
    return send(message.dump(), app_page);
  }

  FakeHost host_;
  // Wires the product's command table into the bridge, so these tests exercise the real commands.
  Bridge bridge_{test_context(), command_dispatcher};
};

// The cases show the order of checks: JSON text, an object, `cmd` a string, `args` absent, null or
// an object, then name lookup (case-sensitive), the grant for plugin commands, argument checks and
// finally the services.
TEST_F(PageBridge, RejectsEveryMalformedOrUnknownCallWithItsText) {
  const struct {
    std::optional<std::string> text;
    const char* error;
  } cases[] = {
      {std::nullopt, "invalid command message: expected JSON text"},
      {"", "invalid command message: expected JSON text"},
      {"{\"cmd\": ", "invalid command message: expected JSON text"},
      {"[\"save_file\"]", "invalid command message: expected an object"},
      {"\"print_page\"", "invalid command message: expected an object"},
      {"{}", "invalid command message: `cmd` must be a string"},
      {R"({"cmd": 7})", "invalid command message: `cmd` must be a string"},
      {R"({"cmd": "print_page", "args": "x"})",
       "invalid command message: `args` must be an object"},
      {R"({"cmd": "print_page", "args": [1]})",
       "invalid command message: `args` must be an object"},
      {R"({"cmd": "Save_File", "args": {"name": "a", "contents": "b"}})",
       "command Save_File not found"},
      {R"({"cmd": "", "args": {}})", "command  not found"},
      {R"({"cmd": "plugin:window|set_title", "args": {"value": "x"}})",
       "Command plugin:window|set_title not allowed by ACL"},
      {R"({"cmd": "plugin:updater|check"})", "Command plugin:updater|check not allowed by ACL"},
      {R"({"cmd": "plugin:dialog|message", "args": {"message": "hi"}})",
       "Command plugin:dialog|message not allowed by ACL"},
      {R"({"cmd": "plugin:opener|open_url", "args": {"url": "https://example.com"}})",
       "Command plugin:opener|open_url not allowed by ACL"},
      {R"({"cmd": "plugin:window-state|filename"})",
       "Command plugin:window-state|filename not allowed by ACL"},
      {R"({"cmd": "save_file"})", "invalid args `name` for command `save_file`: expected a string"},
      {R"({"cmd": "save_file", "args": {"name": 3, "contents": "x"}})",
       "invalid args `name` for command `save_file`: expected a string"},
      {R"({"cmd": "save_file", "args": {"name": "a.csv"}})",
       "invalid args `contents` for command `save_file`: expected a string"},
      {R"({"cmd": "save_file", "args": {"name": "a.csv", "contents": null}})",
       "invalid args `contents` for command `save_file`: expected a string"},
      {R"({"cmd": "save_file", "args": {"name": "a.csv", "contents": "x"}})",
       "the dialog service is not available"},
      {R"({"cmd": "plugin:path|join", "args": {"paths": "a/b"}})",
       "invalid args `paths`: expected a list of strings"},
      {R"({"cmd": "plugin:path|join", "args": {"paths": ["a", 1]}})",
       "invalid args `paths`: expected strings"},
      {R"({"cmd": "plugin:path|dirname"})", "invalid args `path`: expected a string"},
      {R"({"cmd": "plugin:path|resolve_directory", "args": {"directory": "nowhere"}})",
       "unknown directory nowhere"},
      {R"({"cmd": "plugin:path|resolve_directory", "args": {"directory": "download"}})",
       "the download folder is not known on this system"},
      {R"({"cmd": "plugin:window|monitor_from_point", "args": {"x": "1", "y": 2}})",
       "invalid args `x`: expected a number"},
      {R"({"cmd": "plugin:window|monitor_from_point", "args": {"x": 1}})",
       "invalid args `y`: expected a number"},
      {R"({"cmd": "plugin:window|cursor_position"})", "the cursor position is not available"},
      {R"({"cmd": "plugin:window|title", "args": {"label": "other"}})", "window not found"},
      {R"({"cmd": "plugin:webview|webview_size", "args": {"label": "other"}})",
       "webview not found"},
      {R"({"cmd": "plugin:event|listen", "args": {"handler": 1}})",
       "invalid args `event`: expected a string"},
      {R"({"cmd": "plugin:event|listen", "args": {"event": "e", "handler": "f"}})",
       "invalid args `handler`: expected a callback id"},
      {R"({"cmd": "plugin:event|emit", "args": {}})", "invalid args `event`: expected a string"},
      {R"({"cmd": "plugin:menu|new"})", "plugin:menu|new is not supported by this host"},
      {R"({"cmd": "plugin:tray|new"})", "plugin:tray|new is not supported by this host"},
  };
  // Each case is labelled with its text, or "(not a string)" for the nullopt case, so a failure
  // names the message that caused it.
  for (const auto& c : cases) {
    const auto answer = send(c.text);
    ASSERT_FALSE(answer.ok()) << c.text.value_or("(not a string)");
    EXPECT_EQ(answer.error().message, c.error) << c.text.value_or("(not a string)");
  }
}

// From a frame other than the app page every name is refused with the grant's text, even unknown
// ones, so the refusal comes before name lookup.
TEST_F(PageBridge, RefusesEveryCommandToAnyFrameButTheAppPage) {
  EXPECT_EQ(call({{"cmd", "plugin:window|title"}}).value(), "Dayfold");
  for (const char* name : {"plugin:window|title", "print_page", "save_file", "unknown"}) {
    const auto refused = call({{"cmd", name}, {"args", {{"name", "a"}, {"contents", "b"}}}},
                              /*app_page=*/false);
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error().message, "Command " + std::string(name) + " not allowed by ACL");
  }
  // No print happened, so a refused print_page had no effect on the window.
  EXPECT_EQ(host_.main.prints, 0);

  // A window the host does not know is refused even with app_page true, so the grant depends on
  // the window as well as the frame.
  FakeWindow other("other");
  const auto elsewhere = send(json{{"cmd", "plugin:app|name"}}.dump(), true, &other);
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().message, "Command plugin:app|name not allowed by ACL");
}

TEST_F(PageBridge, AnswersGrantedAndProductCommands) {
  EXPECT_EQ(call({{"cmd", "plugin:app|name"}}).value(), "Dayfold");
  EXPECT_EQ(call({{"cmd", "plugin:app|version"}}).value(), "1.1.1");
  EXPECT_EQ(call({{"cmd", "plugin:app|identifier"}}).value(), "app.dayfold.desktop");
  // Segments are joined and normalised: "a/../b/c" becomes "b/c".
  EXPECT_EQ(call({{"cmd", "plugin:path|join"}, {"args", {{"paths", {"a", "../b", "c"}}}}}).value(),
            "b/c");
  EXPECT_EQ(call({{"cmd", "plugin:window|inner_size"}, {"args", {{"label", "main"}}}}).value(),
            json({{"width", 1100}, {"height", 760}}));
  EXPECT_EQ(call({{"cmd", "plugin:window|monitor_from_point"}, {"args", {{"x", 1e300}, {"y", 0}}}})
                .value(),
            nullptr);
  // "args": null is no arguments.
  EXPECT_EQ(call({{"cmd", "print_page"}, {"args", nullptr}}).value(), nullptr);
  // print_page answers null after one print, proving it ran exactly once.
  EXPECT_EQ(host_.main.prints, 1);
}

TEST_F(PageBridge, PrintPageNeedsAWindow) {
  std::optional<Result<json>> answer;
  // The fields are filled in declaration order: text, a null window, app_page true, then the
  // responder.
  PageMessage message{json{{"cmd", "print_page"}}.dump(), nullptr, true,
                      [&answer](Result<json> a) { answer.emplace(std::move(a)); }};
  bridge_.handle(host_, std::move(message));
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error().message, "current webview is not a WebviewWindow");
}

// listen stores handler 9 under event "e"; emit then sends one script to the listening window that
// calls runCallback with that handler.
TEST_F(PageBridge, EmitsEventsToListenersAsEscapedScript) {
  const auto id =
      call({{"cmd", "plugin:event|listen"}, {"args", {{"event", "e"}, {"handler", 9}}}});
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(
      call({{"cmd", "plugin:event|emit"}, {"args", {{"event", "e"}, {"payload", "</script>"}}}})
          .ok());
  ASSERT_EQ(host_.main.scripts.size(), 1u);
  // The payload must reach the page escaped, so a literal "</script>" never appears in the script
  // text.
  EXPECT_EQ(host_.main.scripts[0].find("</script>"), std::string::npos) << host_.main.scripts[0];
  EXPECT_TRUE(host_.main.scripts[0].starts_with("window.desktopHostInternals.runCallback(9, "));
}

}  // namespace
}  // namespace dayfold
