// Static files of the site folder and the releases folder.
#include "http/static_files.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

namespace dayfold {
namespace fs = std::filesystem;

namespace {

// Refuses an empty segment, so "a//b" or a leading "//" never resolves. A leading dot refuses ".",
// ".." and hidden names alike. Backslashes, colons, NUL and other control bytes below 0x20 are
// refused so that no segment can act as a separator, drive name or terminator.
bool is_safe_segment(const std::string& segment) {
  if (segment.empty() || segment.front() == '.') return false;  // "", ".", "..", hidden files
  return std::none_of(segment.begin(), segment.end(), [](char c) {
    return c == '\\' || c == '\0' || c == ':' || static_cast<unsigned char>(c) < 0x20;
  });
}

// Compares whole path elements rather than characters, so root "/srv/web" does not contain
// "/srv/webx/a", whose second element "webx" differs. A candidate equal to root passes here and is
// refused later as a folder.
bool is_inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> resolve_static(const fs::path& root, const std::string& url_path) {
  if (url_path.empty() || url_path.front() != '/') return std::nullopt;
  std::string relative = url_path.substr(1);
  // "/" becomes "index.html" and "/docs/" becomes "docs/index.html", so only an index file can
  // answer a folder address.
  if (relative.empty() || relative.back() == '/') relative += "index.html";

  fs::path path = root;
  size_t start = 0;
  // The loop uses "<=" so the text after the last slash is still read. For "a/b.css", "a" is read
  // with start 2, then find gives npos, clamped to 7, so "b.css" is read and start 8 ends the
  // loop.
  while (start <= relative.size()) {
    const size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string segment = relative.substr(start, slash - start);
    if (!is_safe_segment(segment)) return std::nullopt;
    path /= segment;
    start = slash + 1;
  }

  std::error_code ec;
  // Fails for a file that does not exist, which gives nothing and so a 404.
  const fs::path real = fs::canonical(path, ec);  // follows symbolic links
  // Checked after canonical resolves links, so a link inside root that points outside is refused;
  // this needs root to be canonical too.
  if (ec || !is_inside(root, real)) return std::nullopt;
  // Refuses folders, so "/docs" without its slash names nothing.
  if (!fs::is_regular_file(real, ec) || ec) return std::nullopt;
  return real;
}

std::string content_type_for(const fs::path& file) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".xml", "application/xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".exe", "application/vnd.microsoft.portable-executable"},
      {".sig", "text/plain; charset=utf-8"},
      {".msi", "application/x-msi"},
      {".dmg", "application/x-apple-diskimage"},
      {".deb", "application/vnd.debian.binary-package"},
  };
  // Lowercased so ".PNG" matches ".png"; only the last extension counts, so "a.tar.gz" gets
  // octet-stream.
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [suffix, type] : types) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

// Matches the file name only, so an index.html in any subfolder is also revalidated.
bool needs_revalidation(const fs::path& file) {
  const auto name = file.filename();
  return name == "index.html" || name == "sw.js" || name == "version.json";
}

namespace {

Response not_found() {
  return text_response(404, "Not found\n", "text/plain; charset=utf-8");
}

Response file_response(const fs::path& file) {
  Response res;
  res.file = file;
  res.headers.emplace_back("Content-Type", content_type_for(file));
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return res;
}

// A file name as a header parameter: printable ASCII without quotes or backslashes.
std::string header_safe_name(const std::string& name) {
  std::string safe = name;
  for (char& c : safe) {
    const auto u = static_cast<unsigned char>(c);
    // Works byte by byte, so each byte of a multibyte UTF-8 character becomes "_": "é" turns into
    // "__".
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') c = '_';
  }
  return safe;
}

// The release feed is read fresh on every check; packages are saved, not shown.
Response release_response(const fs::path& file) {
  Response res = file_response(file);
  if (file.filename() == "latest.json") {
    res.headers.emplace_back("Cache-Control", "no-cache");
  } else {
    res.headers.emplace_back("Content-Disposition",
                             "attachment; filename=\"" + header_safe_name(file.filename().string()) + "\"");
  }
  return res;
}

}  // namespace

Route site_route(const SiteFolders& folders, const Request& req) {
  Route route;
  // Other methods get 404, not 405.
  if (req.method != "GET" && req.method != "HEAD") {
    route.answer = not_found();
    return route;
  }
  constexpr std::string_view kReleases = "/desktop/";
  if (req.path.starts_with(kReleases)) {
    // Cutting one character short keeps the slash: "/desktop/app.zip" becomes "/app.zip", and
    // "/desktop/" becomes "/", which names the releases folder's index.html.
    const auto file = resolve_static(folders.releases, req.path.substr(kReleases.size() - 1));
    route.answer = file ? release_response(*file) : not_found();
    return route;
  }
  // "/download" without its slash is a page address like any other: it shows the page, as the
  // page's service worker answers it once installed.
  const auto file = resolve_static(folders.web, req.path == "/download" ? "/" : req.path);
  if (!file) {
    route.answer = not_found();
    return route;
  }
  route.answer = file_response(*file);
  if (needs_revalidation(*file)) route.answer->headers.emplace_back("Cache-Control", "no-cache");
  return route;
}

}  // namespace dayfold
