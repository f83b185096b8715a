/*
 * Finds a page file by its path and picks a content type from a path's ending, falling back to a
 * generic binary type.
 */
#include "window/page_assets.hpp"

#include <string>

namespace ostrevan {

std::optional<PageAsset> find_page_asset(std::string_view path) {
  std::string name(path);
  // The folder itself, "", becomes "index.html", and "help/" becomes "help/index.html".
  if (name.empty() || name.back() == '/') name += "index.html";
  for (const auto& asset : page_assets()) {
    if (asset.path == name) return asset;
  }
  return std::nullopt;
}

std::string_view page_content_type(std::string_view path) {
  struct Type {
    std::string_view ending;
    std::string_view type;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& t : types) {
    // The size test keeps substr() in range for short paths. Case counts: "logo.PNG" matches no
    // ending.
    if (path.size() >= t.ending.size() && path.substr(path.size() - t.ending.size()) == t.ending) return t.type;
  }
  if (path.empty() || path.back() == '/') return types[0].type;
  return "application/octet-stream";
}

}  // namespace ostrevan
