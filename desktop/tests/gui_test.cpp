// The desktop program in a real window: each test starts its own Xvfb and runs the program
// (through the probe build, which adds a control channel) with its own HOME and XDG folders,
// so tests never touch the user's folders and may run side by side.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Upper bound for any single wait; a correct program answers far sooner.
constexpr auto kPatience = std::chrono::seconds(60);

// What a command prints on its standard output.
std::string run_output(const std::vector<std::string>& argv) {
  // Each argument is wrapped in single quotes so that the shell popen starts keeps spaces inside a
  // path as one word. For example, {"/usr/bin/pdftotext", "-layout", "/tmp/a b.pdf", "-"} becomes
  // "'/usr/bin/pdftotext' '-layout' '/tmp/a b.pdf' '-' ".
  std::string command;
  for (const auto& a : argv) command += "'" + a + "' ";
  // With pclose as the deleter, the pipe is closed and the shell is reaped on every return path. A
  // failed popen leaves the pointer null, and the function then answers an empty string.
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  std::string out;
  if (!pipe) return out;
  // The loop runs until fread returns 0, at end of output or on error, and appends only the bytes
  // actually read in each turn.
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

// Reads the whole file as raw bytes. A missing or unreadable file gives an empty string rather
// than an error, which lets wait_for_lines poll a file the recorder has not created yet.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent folders are created first, so callers can write deep config paths inside a fresh
// temporary root. An existing file is truncated and replaced, not appended to.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A child process with its stdin and stdout piped to the test. With `gone_cwd` the child
// enters that (empty) folder and removes it before the program runs, so the program starts
// in a working folder that no longer exists.
class Child {
 public:
  // piped decides whether the child's stdin and stdout go through pipes to the test. keep_fd is a
  // descriptor the child must still hold after exec. If a pipe cannot be made, the constructor
  // returns with pid_ still -1, so the destructor signals nothing and ask gets "probe not
  // reachable" from its failed write.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        bool piped, int keep_fd = -1, const std::string& gone_cwd = "") {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // O_CLOEXEC keeps the test's pipe ends from leaking into this or any other child. dup2 creates
    // its copies without that flag, so only the new stdin and stdout survive execve.
    if (piped && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (piped) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
      }
      // Clearing all descriptor flags drops close-on-exec on keep_fd. Xvfb therefore inherits the
      // write end whose number was put on its -displayfd argument.
      if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
      // Exit code 126 marks a failed chdir or rmdir and 127 marks a failed execve, so wait_exit
      // shows which step went wrong. Removing the folder after entering it leaves the process in a
      // working folder that no longer exists.
      if (!gone_cwd.empty() && (chdir(gone_cwd.c_str()) != 0 || rmdir(gone_cwd.c_str()) != 0)) {
        _exit(126);
      }
      // The environment is built only from env, so the child sees none of the test's own variables
      // except those SetUp copies in.
      std::vector<std::string> env_text;
      for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
      std::vector<char*> envp, args;
      for (auto& e : env_text) envp.push_back(e.data());
      envp.push_back(nullptr);
      // execve wants mutable char pointers, so a local copy of argv provides writable buffers.
      // args[0] must be a full path, because execve does not search PATH.
      std::vector<std::string> argv_copy = argv;
      for (auto& a : argv_copy) args.push_back(a.data());
      args.push_back(nullptr);
      // execve returns only on failure, so the next line runs only when the program could not be
      // started.
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    // The parent closes the child's ends. A read on from_ then sees end of file once the child
    // exits, while the parent keeps only its write end of stdin and its read end of stdout.
    if (piped) {
      close(in[0]);
      close(out[1]);
      to_ = in[1];
      from_ = out[0];
    }
  }
  // A copy would close the same descriptors and signal the same process a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closing to_ first gives the child end of file on its stdin before any signal is sent.
  ~Child() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    // A process already reaped by wait_exit (status_ set) is left alone, since its pid may by then
    // belong to another process.
    if (pid_ > 0 && !status_) {
      // A polite end first, so Xvfb removes its lock and socket files.
      kill(pid_, SIGTERM);
      // After SIGTERM the loop waits up to 100 × 20 ms, about two seconds, for the process to
      // exit. Only then does SIGKILL follow, with a blocking wait.
      bool reaped = false;
      for (int i = 0; i < 100 && !reaped; ++i) {
        reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!reaped) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }

  // Sends one probe command and reads its one-line JSON answer.
  json ask(const std::string& command) {
    // One command per line, because the probe splits its stdin at newlines.
    const std::string line = command + "\n";
    // A failed or short write, for example to a probe that has already exited, is turned into an
    // error object that callers can dump, rather than an exception.
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return {{"error", "probe not reachable"}};
    }
    // The deadline covers the whole wait for this one answer, not each read.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (true) {
      // buffer_ may already hold a complete line from an earlier read. It is used up before more
      // is read, so answers are matched to commands in the order they were sent.
      if (size_t end = buffer_.find('\n'); end != std::string::npos) {
        const std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        // Parsing without exceptions turns a line that is not JSON into a discarded value. Lookups
        // and comparisons on it then fail the test's expectations instead of aborting the run.
        return json::parse(answer, nullptr, false);
      }
      // Each poll waits at most 200 ms, so a silent probe is given up on about kPatience plus 200
      // ms after the command was written.
      if (std::chrono::steady_clock::now() > deadline) return {{"error", "no answer"}};
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 200) > 0) {
        char chunk[4096];
        const ssize_t n = read(from_, chunk, sizeof chunk);
        // A read of 0 means the probe closed its stdout, and a negative result is a read error;
        // either way no answer can come.
        if (n <= 0) return {{"error", "probe ended"}};
        buffer_.append(chunk, static_cast<size_t>(n));
      }
    }
  }

  // The body is sent as a JSON string, so quotes and newlines in a multi-line script stay on one
  // command line. The probe decodes it back before running it as an async function.
  json eval(const std::string& body) { return ask("eval " + json(body).dump()); }

  // The exit code, or nullopt when the process did not end in time.
  std::optional<int> wait_exit() {
    // This deadline is separate from ask's, so a process that never exits costs at most kPatience
    // here.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Once status_ is set, later calls return it at once; the loop does not run again.
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // A death by signal is mapped to 128 plus the signal number, as shells do. For example,
        // SIGTERM (15) gives 143, so a killed program never looks like a clean exit with 0.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return status_;
  }

 private:
  // -1 until fork succeeds; the destructor signals only positive pids.
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  // Bytes read from the probe's stdout that do not yet form a returned line; they may hold the
  // start of the next answer.
  std::string buffer_;
  // Set only after waitpid has reaped the process; it holds the exit code or 128 plus the signal.
  std::optional<int> status_;
};

// Each test gets a new temporary root holding home, XDG and tmp folders, plus its own Xvfb. The
// program is started inside that root through start_probe, or as a plain Child for second starts.
class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in the buffer itself and creates the folder, so pattern then
    // holds the unique path.
    char pattern[] = "/tmp/dayfold-gui-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* d : {"home", "config", "data", "cache", "runtime", "tmp"}) {
      fs::create_directories(root_ / d);
    }
    // The runtime folder is set to owner-only access (0700). The fallback test expects the same
    // mode on the private temporary folder the program uses instead.
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);

    // Xvfb picks a free display itself and reports it, so parallel tests never collide.
    int fds[2];
    // Xvfb writes the display number it chose, followed by a newline, to the write end fds[1].
    ASSERT_EQ(pipe(fds), 0);
    // The 1600x1000 screen gives the sizes the centring and clamping tests compute with. -noreset
    // keeps the server running between the several program starts within one test.
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen",
                                 "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, false, fds[1]);
    // The parent drops its copy of the write end, so read sees end of file if Xvfb exits before
    // reporting a display.
    close(fds[1]);
    std::string display;
    char c;
    // Bytes are read one at a time up to the newline. Each poll waits up to 30 seconds; a timeout,
    // error or end of file stops the loop with whatever digits arrived.
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    close(fds[0]);
    // An empty display means Xvfb did not start. The failed ASSERT ends SetUp, and gtest then
    // skips the test body.
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";

    // PATH is fixed and the environment holds only these keys. GDK_BACKEND=x11 makes GTK use the
    // Xvfb display named in DISPLAY, and every user folder points inside root_.
    env_ = {{"DISPLAY", ":" + display},
            {"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
            {"TMPDIR", (root_ / "tmp").string()},
            {"PATH", "/usr/bin:/bin"},
            {"NO_AT_BRIDGE", "1"},
            {"GDK_BACKEND", "x11"},
            {"DAYFOLD_NO_UPDATES", ""}};
    // Sanitizer settings reach the program under test.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      // Copied only when set in the test's own environment, because the Child environment
      // otherwise carries nothing from it.
      if (const char* value = std::getenv(name)) env_[name] = value;
    }
  }

  // The Child destructor stops Xvfb with SIGTERM first. The error_code overload keeps a failed
  // removal from throwing out of TearDown.
  void TearDown() override {
    xvfb_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::unique_ptr<Child> start_probe() {
    // The probe build is started with pipes so that ask can talk to it.
    auto probe = std::make_unique<Child>(std::vector<std::string>{DAYFOLD_PROBE}, env_, true);
    // wait-page answers only once the main window's web view has a URI and is not loading, so each
    // test begins on a loaded page. A failure is recorded, but the probe is still returned.
    const json ready = probe->ask("wait-page");
    EXPECT_EQ(ready.value("ok", false), true) << ready.dump();
    return probe;
  }

  // Polls the window's facts until `done` holds them (or patience runs out); returns the last.
  template <class Pred>
  json facts_until(Child& probe, Pred done) {
    // Each round is a 50 ms sleep plus one facts round trip, because resize, move and show take
    // effect some time after the probe has answered.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    json f = probe.ask("facts");
    while (!done(f) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      f = probe.ask("facts");
    }
    return f;
  }

  // The probe sends its answer to close before it closes the window, so ask returns. -1 stands for
  // a program that did not exit within kPatience.
  static int close_and_wait(Child& probe) {
    probe.ask("close");
    return probe.wait_exit().value_or(-1);
  }

  // The file the program is expected to write its window state to, under XDG_CONFIG_HOME. Tests
  // write it before a start and read it after an exit.
  fs::path state_file() const {
    return root_ / "config" / "app.dayfold.desktop" / ".window-state.json";
  }

  fs::path root_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> xvfb_;
};

TEST_F(DesktopWindow, OpensCentredWithItsTitleAndSizeAndKeepsItsMinimumSize) {
  auto probe = start_probe();
  const json f = probe->ask("facts");
  EXPECT_EQ(f["title"], "Dayfold");
  EXPECT_EQ(f["width"], 1100);
  EXPECT_EQ(f["height"], 760);
  // Centred on the 1600x1000 screen: x = (1600 - 1100) / 2 = 250 and y = (1000 - 760) / 2 = 120.
  EXPECT_EQ(f["x"], (1600 - 1100) / 2);
  EXPECT_EQ(f["y"], (1000 - 760) / 2);
  EXPECT_EQ(f["uri"], "dayfold://app/index.html");

  probe->ask("resize 500 600");
  json resized = facts_until(*probe, [](const json& j) { return j["width"] == 500; });
  EXPECT_EQ(resized["width"], 500);
  EXPECT_EQ(resized["height"], 600);

  // Asking for 100x100 is expected to stop at the window's minimum of 360x560. The predicate waits
  // until the width has moved off 500.
  probe->ask("resize 100 100");
  json smallest = facts_until(*probe, [](const json& j) { return j["width"] != 500; });
  EXPECT_EQ(smallest["width"], 360);
  EXPECT_EQ(smallest["height"], 560);
  EXPECT_EQ(close_and_wait(*probe), 0);
}

TEST_F(DesktopWindow, ThePageFindsTheHostBeforeItsFirstModuleRuns) {
  // Skipped when the web folder given to the build has no page to load.
  if (!fs::exists(fs::path(DAYFOLD_WEB_DIR) / "index.html")) GTEST_SKIP() << "web/ has no page";
  auto probe = start_probe();
  // The body runs as an async function in the page, and its return value comes back under "value".
  const json globals = probe->eval(R"(
    return { host: typeof desktopHost.command, internals: typeof desktopHostInternals.invoke,
             title: document.title };)");
  EXPECT_EQ(globals["value"]["host"], "function") << globals.dump();
  EXPECT_EQ(globals["value"]["internals"], "function");
  EXPECT_FALSE(globals["value"]["title"].get<std::string>().empty());

  // Skipped when the page has no util module to import.
  if (!fs::exists(fs::path(DAYFOLD_WEB_DIR) / "js" / "util.js")) GTEST_SKIP() << "no util.js";
  // app.js marks the root element at start-up when its modules saw the host.
  const json seen = probe->eval(R"(
    const util = await import('./js/util.js');
    for (let i = 0; i < 200 && !document.documentElement.classList.contains('desktop-app'); i++)
      await new Promise((r) => setTimeout(r, 25));
    return { isDesktopApp: util.isDesktopApp(),
             marked: document.documentElement.classList.contains('desktop-app') };)");
  EXPECT_EQ(seen["value"]["isDesktopApp"], true) << seen.dump();
  EXPECT_EQ(seen["value"]["marked"], true) << seen.dump();

  // The picture is for people to look at: give the page a moment to render its first view.
  probe->eval(R"(
    for (let i = 0; i < 200 && !document.querySelector('#book-select')?.options.length; i++)
      await new Promise((r) => setTimeout(r, 25));)");
  // The snapshot is kept in the build's snapshot folder for people to look at afterwards.
  const fs::path shot = fs::path(DAYFOLD_SNAPSHOT_DIR) / "desktop-window.png";
  // Only the visible region of the web view is captured and written as a PNG.
  EXPECT_EQ(probe->ask("snapshot " + shot.string())["ok"], true);
  EXPECT_EQ(close_and_wait(*probe), 0);
}

// The rows of the box x, y, w, h (page pixels) of a snapshot that hold text: pixels far from
// the colour just inside the box's left edge. Answers {first, last}, or {-1, -1}.
std::pair<int, int> ink_rows(const fs::path& png, int x, int y, int w, int h) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!image) {
    ADD_FAILURE() << (error ? error->message : "no snapshot");
    if (error) g_error_free(error);
    return {-1, -1};
  }
  // Each pixel is channels bytes, 3 or 4 for RGB or RGBA, and rows are stride bytes apart. The
  // byte offset is therefore row × stride + column × channels.
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guint8* pixels = gdk_pixbuf_read_pixels(image);
  auto luma = [&](int px, int py) {
    const guint8* p = pixels + static_cast<ptrdiff_t>(py) * stride + px * channels;
    // Integer luma with weights 299, 587 and 114 thousandths. White (255, 255, 255) gives 255, and
    // pure red (255, 0, 0) gives 76.
    return (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000;
  };
  // The background is sampled 4 pixels inside the left edge at half height, where the field's fill
  // is taken to be.
  const int background = luma(x + 4, y + h / 2);
  std::pair<int, int> rows{-1, -1};
  // Inside the border and its rounded corners, left half (where the text starts).
  for (int row = y + 3; row < y + h - 3; ++row) {
    // Starting at x + 6 skips the border and rounded corner, and stopping at the middle keeps to
    // the left half, where the text starts.
    for (int col = x + 6; col < x + w / 2; ++col) {
      // A brightness difference above 96 counts as ink. The first such pixel marks the row, and
      // the inner loop then moves on to the next row. rows.first keeps the first ink row and
      // rows.second the latest.
      if (std::abs(luma(col, row) - background) > 96) {
        if (rows.first < 0) rows.first = row;
        rows.second = row;
        break;
      }
    }
  }
  g_object_unref(image);
  return rows;
}

TEST_F(DesktopWindow, ADateFieldShowsItsTextInTheMiddleOfItsBox) {
  auto probe = start_probe();
  // The script waits up to 200 × 25 ms for the button, clicks it, waits for the date field to
  // become visible and sets its value. It then waits two animation frames so the text is painted
  // before the box is measured.
  const json box = probe->eval(R"(
    for (let i = 0; i < 200 && !document.querySelector('[data-action="add-in"]'); i++)
      await new Promise((r) => setTimeout(r, 25));
    document.querySelector('[data-action="add-in"]').click();
    const field = document.getElementById('f-date');
    for (let i = 0; i < 200 && !field.checkVisibility(); i++)
      await new Promise((r) => setTimeout(r, 25));
    field.value = '2026-12-13';
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const b = field.getBoundingClientRect();
    return { x: Math.round(b.x), y: Math.round(b.y), w: Math.round(b.width),
             h: Math.round(b.height), scale: devicePixelRatio };)");
  ASSERT_TRUE(box.contains("value")) << box.dump();
  const json& b = box["value"];
  // With a device pixel ratio of 1, page coordinates equal snapshot pixels, so the box can be
  // looked up in the PNG directly.
  ASSERT_EQ(b["scale"], 1) << "the test reads page pixels as screen pixels";
  const fs::path shot = fs::path(DAYFOLD_SNAPSHOT_DIR) / "date-field.png";
  ASSERT_EQ(probe->ask("snapshot " + shot.string())["ok"], true);
  const int y = b["y"], h = b["h"];
  const auto [first, last] = ink_rows(shot, b["x"], y, b["w"], h);
  // first stays -1 when no row had ink. Example: a box with y = 100 and h = 36 has its middle at
  // 118; ink rows 112 to 125 have their middle at 118.5, within the 2.0 allowed.
  ASSERT_GE(first, 0) << "no text in the date field; see " << shot;
  // Text rows are whole pixels: the middles may differ by a little over one.
  EXPECT_NEAR((first + last) / 2.0, y + h / 2.0, 2.0)
      << "text rows " << first << "-" << last << " in a box from " << y << " to " << y + h
      << "; see " << shot;
  EXPECT_EQ(close_and_wait(*probe), 0);
}

TEST_F(DesktopWindow, PageStorageSurvivesARestart) {
  auto first = start_probe();
  const json stored = first->eval(R"(
    localStorage.setItem('probe', 'kept');
    const db = await new Promise((ok, fail) => {
      const r = indexedDB.open('probe-db', 1);
      r.onupgradeneeded = () => r.result.createObjectStore('things', { keyPath: 'id' });
      r.onsuccess = () => ok(r.result);
      r.onerror = () => fail(r.error);
    });
    await new Promise((ok, fail) => {
      const tx = db.transaction('things', 'readwrite');
      tx.objectStore('things').put({ id: 'a', amount: 12345 });
      tx.oncomplete = ok;
      tx.onerror = () => fail(tx.error);
    });
    db.close();
    return { secure: isSecureContext, uuid: typeof crypto.randomUUID(), origin: location.origin };)");
  // The page origin must count as a secure context. crypto.randomUUID exists only in secure
  // contexts, so its type being "string" checks the same thing.
  EXPECT_EQ(stored["value"]["secure"], true) << stored.dump();
  EXPECT_EQ(stored["value"]["uuid"], "string");
  // The first program must exit before the second starts; otherwise the second start would just
  // bring the first window back, as the later tests show.
  EXPECT_EQ(close_and_wait(*first), 0);

  // Same HOME and XDG folders, so the second start finds what the first one stored.
  auto second = start_probe();
  const json read = second->eval(R"(
    const db = await new Promise((ok, fail) => {
      const r = indexedDB.open('probe-db', 1);
      r.onsuccess = () => ok(r.result);
      r.onerror = () => fail(r.error);
    });
    const row = await new Promise((ok, fail) => {
      const q = db.transaction('things').objectStore('things').get('a');
      q.onsuccess = () => ok(q.result);
      q.onerror = () => fail(q.error);
    });
    return { row, local: localStorage.getItem('probe') };)");
  EXPECT_EQ(read["value"]["row"]["amount"], 12345) << read.dump();
  EXPECT_EQ(read["value"]["local"], "kept");
  EXPECT_EQ(close_and_wait(*second), 0);
}

TEST_F(DesktopWindow, ASecondStartExitsWithZeroAndBringsTheWindowBack) {
  auto probe = start_probe();
  probe->ask("hide");
  EXPECT_EQ(facts_until(*probe, [](const json& j) { return j["visible"] == false; })["visible"],
            false);

  // The plain binary is started without pipes, with extra arguments. It is expected to exit with 0
  // and make the hidden first window visible again.
  Child second({DAYFOLD_BINARY, "--ignored", "argument"}, env_, false);
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(facts_until(*probe, [](const json& j) { return j["visible"] == true; })["visible"],
            true);
  EXPECT_EQ(close_and_wait(*probe), 0);
}

TEST_F(DesktopWindow, ASecondStartFromADeletedWorkingFolderStillBringsTheWindowBack) {
  auto probe = start_probe();
  probe->ask("hide");
  EXPECT_EQ(facts_until(*probe, [](const json& j) { return j["visible"] == false; })["visible"],
            false);

  const fs::path gone = root_ / "gone";
  fs::create_directories(gone);
  // gone_cwd makes the child enter this folder and remove it, so the second start runs in a
  // deleted working folder.
  Child second({DAYFOLD_BINARY}, env_, false, -1, gone.string());
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(gone)) << "the second start ran in a folder that was still there";
  EXPECT_EQ(facts_until(*probe, [](const json& j) { return j["visible"] == true; })["visible"],
            true);
  // A working eval shows that the first program still runs after the second start has ended.
  EXPECT_EQ(probe->eval("return 6 * 7;")["value"], 42) << "the first copy runs on";
  EXPECT_EQ(close_and_wait(*probe), 0);
}

TEST_F(DesktopWindow, AMissingOrTooDeepRuntimeFolderFallsBackToAPrivateTemporaryFolder) {
  // 120 characters make the socket path under this folder longer than the 108-byte sun_path of
  // Linux Unix sockets, which forces the fallback.
  const std::string deep = (root_ / "runtime" / std::string(120, 'd')).string();
  fs::create_directories(deep);
  fs::permissions(deep, fs::perms::owner_all, fs::perm_options::replace);
  // The expected fallback is a folder under TMPDIR whose name ends with the user's numeric id.
  const fs::path fallback = root_ / "tmp" / ("app.dayfold.desktop-" + std::to_string(getuid()));
  // A missing runtime folder and one too deep for a socket path are expected to lead to the same
  // fallback folder.
  for (const std::string& runtime : {(root_ / "no-such-folder").string(), deep}) {
    env_["XDG_RUNTIME_DIR"] = runtime;
    auto probe = start_probe();
    EXPECT_TRUE(fs::exists(fallback / "app.dayfold.desktop.sock")) << runtime;
    // Only the permission bits are compared, and they must be exactly owner read, write and
    // execute (0700).
    EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all, fs::perms::owner_all);
    probe->ask("hide");
    facts_until(*probe, [](const json& j) { return j["visible"] == false; });
    Child second({DAYFOLD_BINARY}, env_, false);
    EXPECT_EQ(second.wait_exit(), 0) << runtime;
    EXPECT_EQ(facts_until(*probe, [](const json& j) { return j["visible"] == true; })["visible"],
              true);
    EXPECT_EQ(close_and_wait(*probe), 0);
  }
}

TEST_F(DesktopWindow, ASecondStartIsHeardWhileASilentPeerHoldsItsConnection) {
  auto probe = start_probe();
  probe->ask("hide");
  facts_until(*probe, [](const json& j) { return j["visible"] == false; });

  // Connects first and sends half a message, then nothing: it must not hold up the window.
  const int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This raw socket plays a peer that connects and then goes silent.
  ASSERT_GE(silent, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The socket is expected in XDG_RUNTIME_DIR. memcpy copies the terminating null as well, and
  // this path under /tmp stays well within sun_path.
  const std::string path = (root_ / "runtime" / "app.dayfold.desktop.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // MSG_NOSIGNAL makes send return an error instead of raising SIGPIPE if the program has closed
  // the connection. The 5 bytes are sent without any end marker.
  ASSERT_EQ(send(silent, "/half", 5, MSG_NOSIGNAL), 5);

  Child second({DAYFOLD_BINARY}, env_, false);
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(facts_until(*probe, [](const json& j) { return j["visible"] == true; })["visible"],
            true);
  EXPECT_EQ(probe->eval("return 6 * 7;")["value"], 42);
  // The window answered while the silent peer was still connected: nothing waited for it.
  char byte;
  // MSG_DONTWAIT on a connection that is open but has no data gives -1. A return of 0 would mean
  // the program had closed the silent peer's connection.
  EXPECT_EQ(recv(silent, &byte, 1, MSG_DONTWAIT), -1) << "the silent peer was dropped first";
  close(silent);
  EXPECT_EQ(close_and_wait(*probe), 0);
}

TEST_F(DesktopWindow, ASavedSizeLargerThanTheScreenIsKeptWithinIt) {
  write_text(state_file(), R"({"main": {"width": 100000, "height": 100000, "x": 10, "y": 10,
      "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})");
  auto probe = start_probe();
  const json f = probe->ask("facts");
  // The saved size of 100000 must be clamped so that the whole window lies inside the 1600x1000
  // screen.
  EXPECT_LE(f["width"].get<int>(), 1600) << f.dump();
  EXPECT_LE(f["height"].get<int>(), 1000);
  EXPECT_GE(f["x"].get<int>(), 0);
  EXPECT_GE(f["y"].get<int>(), 0);
  EXPECT_LE(f["x"].get<int>() + f["width"].get<int>(), 1600);
  EXPECT_LE(f["y"].get<int>() + f["height"].get<int>(), 1000);
  EXPECT_EQ(close_and_wait(*probe), 0);
}

TEST_F(DesktopWindow, WindowStateIsWrittenAtExitAndUsedAtTheNextStart) {
  auto first = start_probe();
  first->ask("resize 900 640");
  first->ask("move 40 30");
  // Both the resize and the move must have taken effect before the exit, so that the state written
  // at exit holds them.
  facts_until(*first, [](const json& j) { return j["width"] == 900 && j["x"] == 40; });
  // No state file exists while the program runs; it is expected only after exit.
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_EQ(close_and_wait(*first), 0);

  const json saved = json::parse(read_text(state_file()), nullptr, false);
  EXPECT_EQ(saved["main"]["width"], 900) << saved.dump();
  EXPECT_EQ(saved["main"]["height"], 640);
  EXPECT_EQ(saved["main"]["x"], 40);
  EXPECT_EQ(saved["main"]["y"], 30);
  EXPECT_EQ(saved["main"]["maximized"], false);
  EXPECT_EQ(saved["main"]["visible"], true);

  auto second = start_probe();
  const json f = second->ask("facts");
  EXPECT_EQ(f["width"], 900);
  EXPECT_EQ(f["height"], 640);
  EXPECT_EQ(f["x"], 40);
  EXPECT_EQ(f["y"], 30);
  EXPECT_EQ(close_and_wait(*second), 0);
}

TEST_F(DesktopWindow, ASavedPositionOffEveryScreenFallsBackToTheCentre) {
  write_text(state_file(), R"({"main": {"width": 800, "height": 600, "x": 5000, "y": 4000,
      "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})");
  auto probe = start_probe();
  const json f = probe->ask("facts");
  EXPECT_EQ(f["width"], 800);
  EXPECT_EQ(f["height"], 600);
  // An off-screen position falls back to the centre while the saved size is kept: (1600 - 800) / 2
  // = 400 and (1000 - 600) / 2 = 200.
  EXPECT_EQ(f["x"], (1600 - 800) / 2);
  EXPECT_EQ(f["y"], (1000 - 600) / 2);
  EXPECT_EQ(close_and_wait(*probe), 0);
}

// Makes a recorder the desktop's default handler for web, mail and phone addresses; it
// writes each address it is given as one line of the answered file.
fs::path record_opened_addresses(const fs::path& root) {
  const fs::path opened = root / "opened.txt";
  const fs::path recorder = root / "record-url.sh";
  // The recorder script appends its first argument as one line to opened.txt, so each address
  // handed to it can be counted.
  write_text(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  // owner_all gives the script mode 0700, which includes the execute bit the desktop entry needs.
  fs::permissions(recorder, fs::perms::owner_all);
  // A desktop entry in XDG_DATA_HOME/applications that passes the address through %u and claims
  // the four URL schemes.
  write_text(root / "data" / "applications" / "dayfold-test-recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" +
                 recorder.string() +
                 " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;"
                 "x-scheme-handler/mailto;x-scheme-handler/tel;\n");
  // mimeapps.list in XDG_CONFIG_HOME makes that entry the default handler for each of the four
  // schemes.
  write_text(root / "config" / "mimeapps.list",
             "[Default Applications]\n"
             "x-scheme-handler/https=dayfold-test-recorder.desktop\n"
             "x-scheme-handler/http=dayfold-test-recorder.desktop\n"
             "x-scheme-handler/mailto=dayfold-test-recorder.desktop\n"
             "x-scheme-handler/tel=dayfold-test-recorder.desktop\n");
  return opened;
}

// Waits until `file` holds at least `lines` lines; answers its text.
std::string wait_for_lines(const fs::path& file, long lines) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Rereads the file every 50 ms. After the deadline it returns whatever text is there, even with
  // fewer lines, so the caller's checks report the shortfall.
  std::string text = read_text(file);
  while (std::count(text.begin(), text.end(), '\n') < lines &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = read_text(file);
  }
  return text;
}

TEST_F(DesktopWindow, OutsideAddressesGoToTheDefaultHandlerAndThePageStays) {
  const fs::path opened = record_opened_addresses(root_);
  auto probe = start_probe();
  // The tel link, the file link, the ctrl-click and the _blank target are followed first. After a
  // 100 ms pause come the two plain links that are expected to open.
  const json clicks = probe->eval(R"(
    const follow = (href, init = {}, target = '') => {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      document.body.append(a);
      a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init }));
      a.remove();
    };
    follow('tel:+911234567890');
    follow('file:///etc/passwd');
    follow('https://example.com/ctrl', { ctrlKey: true });
    follow('https://example.com/blank', {}, '_blank');
    await new Promise((r) => setTimeout(r, 100));
    follow('https://example.com/path?q=1&r=%20x#frag');
    follow('mailto:someone@example.com?subject=Hi');
    return location.href;)");
  // The page must not navigate away from its own index after any of the clicks.
  EXPECT_EQ(clicks["value"], "dayfold://app/index.html") << clicks.dump();

  const std::string lines = wait_for_lines(opened, 2);
  EXPECT_NE(lines.find("https://example.com/path?q=1&r=%20x#frag\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("mailto:someone@example.com?subject=Hi\n"), std::string::npos) << lines;
  // Exactly two lines: neither the tel or file link, nor the ctrl-click or _blank link, reached
  // the handler.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_EQ(probe->ask("facts")["uri"], "dayfold://app/index.html");
  EXPECT_EQ(close_and_wait(*probe), 0);
}

TEST_F(DesktopWindow, FramesInsideThePageNeitherOpenAddressesNorSendCommands) {
  const fs::path opened = record_opened_addresses(root_);
  auto probe = start_probe();
  const json framed = probe->eval(R"(
    const frame = (src) => {
      const f = document.createElement('iframe');
      if (src) f.src = src;
      document.body.append(f);
      return f;
    };
    // The channel itself rejects with an Error; the page interface with its text.
    const settle = (p) => p.then((value) => ({ value }),
                                 (error) => ({ error: String(error?.message ?? error) }));
    frame('https://example.com/framed');
    frame('mailto:framed@example.com');
    const own = frame('dayfold://app/robots.txt');
    const blank = frame('');
    await new Promise((r) => { own.onload = r; });
    const fromBlank = await settle(blank.contentWindow.webkit.messageHandlers.dayfoldHost
        .postMessage(JSON.stringify({ cmd: 'plugin:window|title' })));
    const fromOwn = await settle(own.contentWindow.webkit.messageHandlers.dayfoldHost
        .postMessage(JSON.stringify({ cmd: 'print_page' })));
    const unkeyed = await settle(window.webkit.messageHandlers.dayfoldHost
        .postMessage(JSON.stringify({ cmd: 'plugin:app|name' })));
    const keyed = await settle(desktopHost.command('plugin:app|name'));
    own.contentWindow.location.href = 'https://example.com/own-frame';
    blank.contentWindow.location.href = 'mailto:blank-frame@example.com';
    await new Promise((r) => setTimeout(r, 300));
    const a = document.createElement('a');
    a.href = 'https://example.com/window';
    document.body.append(a);
    a.click();
    return { fromBlank, fromOwn, unkeyed, keyed, href: location.href };)");
  const json& v = framed["value"];
  // The message is posted from a blank frame straight to the page's message handler. It must be
  // refused with the same text as an unknown grant.
  EXPECT_EQ(v["fromBlank"]["error"], "Command plugin:window|title not allowed by ACL")
      << framed.dump();
  EXPECT_EQ(v["fromOwn"]["error"], "Command print_page not allowed by ACL");
  EXPECT_EQ(v["unkeyed"]["error"], "Command plugin:app|name not allowed by ACL");
  // Only the call made through the window's own desktopHost succeeds; the unkeyed post from the
  // main window is refused.
  EXPECT_EQ(v["keyed"]["value"], "Dayfold");
  EXPECT_EQ(v["href"], "dayfold://app/index.html");
  // Only the window's own navigation reached the default handler.
  EXPECT_EQ(wait_for_lines(opened, 1), "https://example.com/window\n");
  // The extra round trip lets any late frame navigation reach the handler before the file is read
  // again.
  EXPECT_EQ(probe->eval("return 1;")["value"], 1);
  EXPECT_EQ(read_text(opened), "https://example.com/window\n");
  EXPECT_EQ(close_and_wait(*probe), 0);
}

TEST_F(DesktopWindow, CommandsOutsideTheGrantAreRefusedWithTheAclText) {
  auto probe = start_probe();
  const json answers = probe->eval(R"(
    const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
    return {
      title: await settle(desktopHost.command('plugin:window|title')),
      setTitle: await settle(desktopHost.command('plugin:window|set_title', { value: 'x' })),
      check: await settle(desktopHost.command('plugin:updater|check')),
      message: await settle(desktopHost.command('plugin:dialog|message', { message: 'hi' })),
      confirm: await settle(confirm('Sure?')),
      version: await settle(desktopHost.command('plugin:app|version')),
      unknown: await settle(desktopHost.command('Save_File', { name: 'a', contents: 'b' })),
      badArgs: await settle(desktopHost.command('save_file', { name: 'a' })),
    };)");
  const json& v = answers["value"];
  EXPECT_EQ(v["title"]["value"], "Dayfold") << answers.dump();
  EXPECT_EQ(v["setTitle"]["error"], "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(v["check"]["error"], "Command plugin:updater|check not allowed by ACL");
  EXPECT_EQ(v["message"]["error"], "Command plugin:dialog|message not allowed by ACL");
  // confirm() is expected to go through the dialog message command and be refused with its text.
  EXPECT_EQ(v["confirm"]["error"], "Command plugin:dialog|message not allowed by ACL");
  EXPECT_EQ(v["version"]["value"], "1.1.1");
  // Command names are matched by case, so Save_File is unknown rather than refused.
  EXPECT_EQ(v["unknown"]["error"], "command Save_File not found");
  // save_file without contents fails with an error that names the missing argument.
  EXPECT_TRUE(v["badArgs"]["error"].get<std::string>().find("contents") != std::string::npos);
  EXPECT_EQ(probe->ask("facts")["title"], "Dayfold");
  EXPECT_EQ(close_and_wait(*probe), 0);
}

TEST_F(DesktopWindow, SaveFileWritesTheTextWhereTheSaveDialogSaysAndCancelAnswersNull) {
  const fs::path downloads = root_ / "home" / "Downloads";
  fs::create_directories(downloads);
  // user-dirs.dirs points the download folder at HOME/Downloads, which the Save dialog is expected
  // to open in.
  write_text(root_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  auto probe = start_probe();
  // A byte order mark and CRLF line ends, to check that the file is written byte for byte.
  const std::string csv =
      "\xEF\xBB\xBF"
      "Date,Book\r\n01-02-2025,Shop/Home\r\n";
  // The promise is kept on window so that eval returns while the Save dialog is still open. The
  // dialog command answers that dialog, and a later eval awaits the result.
  probe->eval(
      "window.pending = desktopHost.command('save_file', { name: 'dayfold-Shop/Home.csv', "
      "contents: " +
      json(csv).dump() +
      " }).then((value) => ({ value }), "
      "(error) => ({ error })); return true;");
  const json dialog = probe->ask("dialog accept");
  // The slash in the suggested name is replaced by an underscore.
  EXPECT_EQ(dialog["name"], "dayfold-Shop_Home.csv") << dialog.dump();
  EXPECT_EQ(dialog["folder"], downloads.string());
  EXPECT_EQ(dialog["filter"], "CSV");
  const json saved = probe->eval("return await window.pending;");
  const fs::path file = downloads / "dayfold-Shop_Home.csv";
  EXPECT_EQ(saved["value"]["value"], file.string()) << saved.dump();
  EXPECT_EQ(read_text(file), csv);

  probe->eval(
      "window.pending = desktopHost.command('save_file', { name: 'backup.json', "
      "contents: '{}' }).then((value) => ({ value }), (error) => ({ error })); return true;");
  // A .json name is expected to get the "Backup" filter. Cancelling answers null as the value, not
  // an error.
  EXPECT_EQ(probe->ask("dialog cancel")["filter"], "Backup");
  const json cancelled = probe->eval("return await window.pending;");
  EXPECT_TRUE(cancelled["value"].contains("value")) << cancelled.dump();
  EXPECT_TRUE(cancelled["value"]["value"].is_null()) << cancelled.dump();
  EXPECT_EQ(close_and_wait(*probe), 0);
}

TEST_F(DesktopWindow, SaveFileKeepsLettersAndReplacesAnExistingFileWhole) {
  const fs::path downloads = root_ / "home" / "Downloads";
  fs::create_directories(downloads);
  write_text(root_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  // A longer file of the same name: after the save only the new text is left.
  const fs::path file = downloads / "dayfold-खाता ___.csv";
  // 4096 bytes, far longer than "new", so any leftover from the old file would show in the
  // read-back.
  write_text(file, std::string(4096, 'x'));
  auto probe = start_probe();
  const auto save = [&](const std::string& name, const std::string& text) {
    probe->eval("window.pending = desktopHost.command('save_file', { name: " + json(name).dump() +
                ", contents: " + json(text).dump() +
                " }).then((value) => ({ value }), (error) => ({ error })); return true;");
  };
  save("dayfold-खाता ₹\t😀.csv", "new");
  const json dialog = probe->ask("dialog accept");
  EXPECT_EQ(dialog["name"], "dayfold-खाता ___.csv") << dialog.dump();
  EXPECT_EQ(dialog["modal_to_main"], true) << "the Save dialog belongs to the program's window";
  EXPECT_EQ(dialog["folder"], downloads.string());
  // GTK asks whether to replace the existing file: yes.
  EXPECT_EQ(probe->ask("dialog accept GtkMessageDialog")["type"], "GtkMessageDialog");
  const json saved = probe->eval("return await window.pending;");
  EXPECT_EQ(saved["value"]["value"], file.string()) << saved.dump();
  EXPECT_EQ(read_text(file), "new");
  EXPECT_EQ(close_and_wait(*probe), 0);
}

TEST_F(DesktopWindow, SaveFileIntoAFolderNobodyMayWriteAnswersTheSystemsError) {
  // /sys refuses new files even to root, so the test holds whoever runs it.
  {
    // If a file can be opened for writing in /sys, the environment does not refuse it, and the
    // test is skipped.
    std::ofstream probe_file("/sys/x.csv");
    if (!fs::is_directory("/sys") || probe_file) GTEST_SKIP() << "/sys takes new files here";
  }
  write_text(root_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/sys\"\n");
  auto probe = start_probe();
  probe->eval(
      "window.pending = desktopHost.command('save_file', { name: 'x.csv', contents: 'a' })"
      ".then((value) => ({ value }), (error) => ({ error })); return true;");
  EXPECT_EQ(probe->ask("dialog accept")["folder"], "/sys");
  const json failed = probe->eval("return await window.pending;");
  const std::string error = failed["value"].value("error", "");
  // The error text must start with the fixed prefix and carry the system's error code in
  // parentheses.
  EXPECT_TRUE(error.starts_with("Could not save the file: ")) << failed.dump();
  EXPECT_TRUE(error.find(" (os error ") != std::string::npos) << error;
  EXPECT_EQ(close_and_wait(*probe), 0);
}

TEST_F(DesktopWindow, SaveDialogStartsInTheHomeFolderWhenDownloadsAndDocumentsAreMissing) {
  write_text(root_ / "config" / "user-dirs.dirs",
             "XDG_DOWNLOAD_DIR=\"$HOME/gone\"\nXDG_DOCUMENTS_DIR=\"$HOME/gone-too\"\n");
  auto probe = start_probe();
  probe->eval(
      "window.pending = desktopHost.command('save_file', { name: 'x.csv', contents: 'a' })"
      ".then((value) => ({ value }), (error) => ({ error })); return true;");
  // Neither listed folder exists, so the dialog is expected to open in HOME.
  EXPECT_EQ(probe->ask("dialog cancel")["folder"], (root_ / "home").string());
  EXPECT_TRUE(probe->eval("return await window.pending;")["value"]["value"].is_null());
  EXPECT_EQ(close_and_wait(*probe), 0);
}

TEST_F(DesktopWindow, AStatementPrintedByThePagesPrintOperationReadsBackFromThePdf) {
  if (!fs::exists("/usr/bin/pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  auto probe = start_probe();
  // The statement markup is built by the page's own module and placed in the print area, which is
  // what gets printed.
  const json filled = probe->eval(R"(
    const io = await import('./js/io.js');
    document.getElementById('print-area').innerHTML = io.statementHTML({
      title: 'Statement 01-02-2024 to 29-02-2024', subtitle: 'Shop · 1 entry', opening: 100000,
      bookName: 'Shop', partyName: () => '',
      entries: [{ id: 'e', type: 'in', amount: 50000, date: '2024-02-29', category: 'Sales',
                  mode: 'Cash', note: 'leap day' }] });
    return true;)");
  ASSERT_EQ(filled["value"], true) << filled.dump();
  const fs::path pdf = root_ / "statement.pdf";
  // Prints through a WebKit print operation to a PDF file without the dialog, and answers once the
  // operation has finished.
  const json printed = probe->ask("print-to-pdf " + pdf.string());
  ASSERT_EQ(printed.value("ok", false), true) << printed.dump();
  // pdftotext -layout with "-" writes the PDF's text to stdout, which run_output collects.
  const std::string text = run_output({"/usr/bin/pdftotext", "-layout", pdf.string(), "-"});
  for (const char* want : {"Statement 01-02-2024 to 29-02-2024", "Shop · 1 entry · Printed",
                           "29-02-2024", "leap day", "1 entry · Made with Dayfold"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in:\n" << text;
  }
  // "Parties" comes only from the tabs, so its absence shows that only the print area was printed.
  EXPECT_EQ(text.find("Parties"), std::string::npos) << "only the print area prints, not the tabs";
  EXPECT_EQ(close_and_wait(*probe), 0);
}

TEST_F(DesktopWindow, PrintPageAnswersNullAndOpensThePrintDialog) {
  auto probe = start_probe();
  // print_page ignores its extra argument and answers null before the print dialog is dealt with.
  const json printed = probe->eval("return await desktopHost.command('print_page', { any: 1 });");
  EXPECT_TRUE(printed.contains("value") && printed["value"].is_null()) << printed.dump();
  // The dialog it opens is expected to be GTK's print dialog; it is cancelled so the program can
  // close.
  EXPECT_EQ(probe->ask("dialog cancel")["type"], "GtkPrintUnixDialog");
  EXPECT_EQ(close_and_wait(*probe), 0);
}

}  // namespace
