// Maps request paths to files of the site folder, and file names to content types.
// Resolution refuses anything that could leave the folder: dot segments, backslashes,
// NUL bytes, hidden files and symbolic links that point outside.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace dayfold {

// The file a decoded request path names inside `root` (an absolute, canonical folder),
// or nothing when the path is not a regular file that stays inside the folder.
// "/" names index.html; any other path that ends in "/" or names a folder names nothing.
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    const std::string& url_path);

// The content type for a file name, by its extension; "application/octet-stream" when unknown.
std::string content_type_for(const std::filesystem::path& file);

// True for the files that must be revalidated on every load (the page and its service worker).
bool needs_revalidation(const std::filesystem::path& file);

}  // namespace dayfold
