#pragma once
// Diagnostics log: single lines on standard error, "[tag] message", written whole.
//
// All functions are safe to call from any thread. Writing never fails the caller: output that cannot be
// written is lost.

#include <string_view>

namespace ostrevan {

// True when OSTREVAN_DEBUG is present in the environment with a value that is valid UTF-8 (the value itself
// is never looked at). Computed once, on the first call from any thread, and never recomputed.
bool debug_enabled() noexcept;

// Writes "[tag] message\n" only when debug_enabled().
void debug_line(std::string_view tag, std::string_view message) noexcept;

// Writes "[tag] message\n" unconditionally.
void diag_line(std::string_view tag, std::string_view message) noexcept;

}  // namespace ostrevan
