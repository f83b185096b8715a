#pragma once
// The CSRF token of the platform's login page. Pure; safe from any thread.

#include <string>
#include <string_view>

namespace ostrevan::dxtrade {

// The text between content=" and the next double quote, after the first name="csrf"; empty text when any of
// the three is missing.
std::string scrape_csrf_token(std::string_view page);

}  // namespace ostrevan::dxtrade
