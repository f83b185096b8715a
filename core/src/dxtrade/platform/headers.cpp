#include "dxtrade/platform/headers.hpp"

namespace ostrevan::dxtrade {
namespace {

constexpr std::string_view sec_ch_ua = "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"";
constexpr std::string_view accept_encoding = "gzip, deflate, br, zstd";
constexpr std::string_view accept_language = "en-US,en;q=0.9";

HeaderList script_set(std::string_view base_url, const std::string* csrf_token, const std::string* tracking_id,
                      std::string_view cookie) {
  HeaderList h;
  h.reserve(16);
  h.push_back({"Content-Type", "application/json; charset=UTF-8"});
  h.push_back({"Accept", "*/*"});
  h.push_back({"Accept-Language", std::string(accept_language)});
  h.push_back({"Accept-Encoding", std::string(accept_encoding)});
  h.push_back({"X-Requested-With", "XMLHttpRequest"});
  if (csrf_token) h.push_back({"X-CSRF-Token", *csrf_token});
  if (tracking_id) h.push_back({"X-Atmosphere-tracking-id", *tracking_id});
  h.push_back({"Sec-CH-UA", std::string(sec_ch_ua)});
  h.push_back({"Sec-CH-UA-Mobile", "?0"});
  h.push_back({"Sec-CH-UA-Platform", "\"Linux\""});
  h.push_back({"Sec-Fetch-Dest", "empty"});
  h.push_back({"Sec-Fetch-Mode", "cors"});
  h.push_back({"Sec-Fetch-Site", "same-origin"});
  h.push_back({"Origin", std::string(base_url)});
  h.push_back({"Referer", std::string(base_url) + "/"});
  h.push_back({"Cookie", std::string(cookie)});
  return h;
}

}  // namespace

HeaderList navigation_headers() {
  return {
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
      {"Accept-Language", std::string(accept_language)},
      {"Accept-Encoding", std::string(accept_encoding)},
      {"Sec-CH-UA", std::string(sec_ch_ua)},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", "\"Linux\""},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

HeaderList script_headers(std::string_view base_url, const std::string* csrf_token, std::string_view cookie) {
  return script_set(base_url, csrf_token, nullptr, cookie);
}

HeaderList rest_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                        std::string_view cookie) {
  const std::string csrf(csrf_token);
  const std::string tracking(tracking_id);
  return script_set(base_url, &csrf, &tracking, cookie);
}

}  // namespace ostrevan::dxtrade
