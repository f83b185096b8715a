#pragma once
// Secrets from the operating system's random source.

#include <cstddef>
#include <string>

namespace ostrevan {

// `bytes` random bytes as lower-case hexadecimal text. Throws std::system_error when the system's source
// fails (there is no safe fallback for a secret).
std::string random_hex(std::size_t bytes);

}  // namespace ostrevan
