// Looks the page-side scripts up in their embedded table, in injection order.
#include "page_scripts.hpp"

namespace dayfold {

Result<std::vector<std::string_view>> page_scripts() {
  const AssetTable table = page_script_files();
  std::vector<std::string_view> scripts;
  for (std::string_view name : kPageScriptFiles) {
    const Asset* file = table.find(name);
    if (!file) return Error{"the page script " + std::string(name) + " is not in the build"};
    scripts.emplace_back(reinterpret_cast<const char*>(file->data.data()), file->data.size());
  }
  return scripts;
}

}  // namespace dayfold
