/*
 * Draws the bytes from Windows CNG in one call, then spells each as two digits, high half first.
 */
#include "window/random_source.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <system_error>
#include <vector>

namespace ostrevan {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  const NTSTATUS status =
      ::BCryptGenRandom(nullptr, raw.data(), static_cast<ULONG>(raw.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // Failing NTSTATUS values are negative; throwing here keeps the zero-filled buffer from passing
  // as a secret.
  if (status < 0) throw std::system_error(static_cast<int>(status), std::system_category(), "BCryptGenRandom");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

}  // namespace ostrevan
