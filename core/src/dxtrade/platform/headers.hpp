#pragma once
// The browser identity and the header sets of the platform's requests, in the order they are sent.
// Pure functions; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace ostrevan::dxtrade {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
using HeaderList = std::vector<HttpHeader>;

inline constexpr std::string_view user_agent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";

// Loading the login page.
HeaderList navigation_headers();

// Login post (csrf_token absent), account switch (csrf_token present).
HeaderList script_headers(std::string_view base_url, const std::string* csrf_token, std::string_view cookie);

// Every REST operation but the account switch: the script set with X-Atmosphere-tracking-id after
// X-CSRF-Token (both sent even when empty).
HeaderList rest_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                        std::string_view cookie);

}  // namespace ostrevan::dxtrade
