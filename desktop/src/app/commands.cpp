// The product's two commands. print_page answers at once and leaves the dialog to the event
// loop; save_file runs on a worker thread of its own, which waits for the Save dialog while
// the window stays responsive, and answers from there.
#include "commands.hpp"

#include <unicode/uchar.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "../core/utf8.hpp"

namespace dayfold {
namespace {

bool kept(char32_t c) {
  if (c == U' ' || c == U'.' || c == U'_' || c == U'-') return true;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Takes the call by value so the worker thread can own it. Each check answers once and returns, so
// every path calls respond exactly once: either here, or later from the worker.
void save_file(Host& host, Invocation call) {
  auto name = call.args.find("name");
  if (name == call.args.end() || !name->is_string()) {
    call.respond(Error{"invalid args `name` for command `save_file`: expected a string"});
    return;
  }
  auto contents = call.args.find("contents");
  if (contents == call.args.end() || !contents->is_string()) {
    call.respond(Error{"invalid args `contents` for command `save_file`: expected a string"});
    return;
  }
  Dialogs* dialogs = host.dialogs();
  if (!dialogs) {
    call.respond(Error{"the dialog service is not available"});
    return;
  }
  // For example, "a/b:c.csv" is cleaned to "a_b_c.csv", so the dialog offers the CSV filter. The
  // cleaned name is also the name the dialog suggests.
  SaveDialogOptions options = save_dialog_options(clean_file_name(name->get<std::string>()));
  // The dialog belongs to the window that asked, so it stays above it and cannot get lost.
  if (call.window) options.parent_window = call.window->label();
  // The worker owns the call; the dialog service lives until the process ends.
  std::thread([dialogs, options = std::move(options), text = contents->get<std::string>(),
               call = std::move(call)]() mutable {
    // This blocks only this worker thread. There are three outcomes: an error from the service, no
    // path (answered as JSON null), or a path, which is then written.
    auto chosen = dialogs->save_file(options);
    if (!chosen) {
      call.respond(chosen.error());
      return;
    }
    if (!chosen.value()) {
      call.respond(nlohmann::json(nullptr));
      return;
    }
    const std::string path = *chosen.value();
    // On success the page receives the written path as a JSON string. On failure it receives
    // write_file's error.
    auto written = write_file(path, text);
    call.respond(written ? Result<nlohmann::json>(nlohmann::json(path))
                         : Result<nlohmann::json>(written.error()));
  }).detach();
}

}  // namespace

// Walks the name one code point at a time, with next_code_point advancing pos. A kept character is
// copied as its original bytes. A U+FFFD that took a single byte counts as a bad byte and is
// replaced, never copied. For example, "é/x" becomes "é_x".
std::string clean_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t pos = 0;
  while (pos < name.size()) {
    const size_t start = pos;
    const char32_t c = next_code_point(name, pos);
    const bool invalid = c == U'\uFFFD' && pos - start == 1;
    if (!invalid && kept(c)) {
      out.append(name.substr(start, pos - start));
    } else {
      out += '_';
    }
  }
  return out;
}

// For example, "report.json" gets the filter "Backup"/"json" and keeps "report.json" as the
// suggested name.
SaveDialogOptions save_dialog_options(std::string name) {
  SaveDialogOptions options;
  if (name.size() >= 4 && name.ends_with(".csv")) {
    options.filter_name = "CSV";
    options.filter_extension = "csv";
  } else if (name.size() >= 5 && name.ends_with(".json")) {
    options.filter_name = "Backup";
    options.filter_extension = "json";
  }
  options.suggested_name = std::move(name);
  return options;
}

// Mode "wb" truncates an existing file. The unique_ptr closes the file on each early return.
Status write_file(const std::string& path, std::string_view contents) {
  auto fail = [](int err) {
    return Error{"Could not save the file: " + std::string(std::strerror(err)) + " (os error " +
                 std::to_string(err) + ")"};
  };
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return fail(errno);
  // A short write is a failure even when only part of the contents reached the file.
  if (std::fwrite(contents.data(), 1, contents.size(), file.get()) != contents.size()) {
    return fail(errno);
  }
  // Releasing first stops the deleter from closing the file a second time. The close result is
  // checked because buffered data may fail to flush only then.
  if (std::fclose(file.release()) != 0) return fail(errno);
  return Ok{};
}

// Returns true once it has answered, or handed off, one of its two names. After save_file the
// caller's Invocation has been moved from, so the caller must not use it to respond.
bool command_dispatcher(Host& host, Invocation& call) {
  if (call.name == "print_page") {
    if (!call.window) {
      call.respond(Error{"current webview is not a WebviewWindow"});
      return true;
    }
    auto printed = call.window->print_page();
    call.respond(printed ? Result<nlohmann::json>(nlohmann::json(nullptr))
                         : Result<nlohmann::json>(printed.error()));
    return true;
  }
  if (call.name == "save_file") {
    save_file(host, std::move(call));
    return true;
  }
  return false;
}

}  // namespace dayfold
