#pragma once
// The page files compiled into the program (every file of frontend/, plus the shell's bridge.js), served
// from memory by every window backend. Nothing is read from disk at run time.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace ostrevan {

struct PageAsset {
  std::string_view path;  // relative to the page folder, '/'-separated, e.g. "index.html"
  const unsigned char* data;
  std::size_t size;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The content security policy sent with every page response.
inline constexpr std::string_view page_content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline';";

// Every embedded file (generated at build time).
std::span<const PageAsset> page_assets();

// The file at `path` ("" and "/"-ended paths mean its "index.html"); nothing for any other path. Only exact
// names of the embedded set match, so no path can reach outside it.
std::optional<PageAsset> find_page_asset(std::string_view path);

// "text/html; charset=utf-8" and so on, by the name's ending; "application/octet-stream" when unknown.
std::string_view page_content_type(std::string_view path);

}  // namespace ostrevan
