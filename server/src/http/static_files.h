// The site's files: the page's folder at "/" and the desktop releases folder at "/desktop/".
// Paths map to files without ever leaving their folder: dot segments, backslashes, NUL bytes,
// hidden files and symbolic links that point outside are refused. Files are streamed by the
// connection layer, never read whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "http/message.h"

namespace dayfold {

// The file a decoded request path names inside `root` (an absolute, canonical folder), or
// nothing when the path is not a regular file that stays inside the folder. "/" names
// index.html, and a path ending in "/" names that folder's index.html when it has one; any
// other folder names nothing (no listings).
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    const std::string& url_path);

// The content type for a file name, by its extension; "application/octet-stream" when unknown.
std::string content_type_for(const std::filesystem::path& file);

// True for the files a browser must revalidate on every load: the page (and the download
// page), its service worker and the release number it publishes.
bool needs_revalidation(const std::filesystem::path& file);

struct SiteFolders {
  std::filesystem::path web;       // canonical
  std::filesystem::path releases;  // canonical; served under /desktop/
};

// The answer to a GET or HEAD of a site path; 404 for anything else.
Route site_route(const SiteFolders& folders, const Request& req);

}  // namespace dayfold
