#pragma once

namespace ostrevan {

// The application version shown to the user's tools and the window shell.
inline constexpr const char* app_version = "0.9.0";

// The version text fixed when the program was built: "<release> (<8 hex digits>[-modified])", or
// "<release> (unknown)" for a build outside a git checkout. Defined in the generated version_text library.
const char* version_text() noexcept;

}  // namespace ostrevan
