/*
 * Fills a buffer from the kernel's random source and spells it as hexadecimal text.
 */
#include "window/random_source.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace ostrevan {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked, so each call continues after those already
  // filled; an interrupted call is simply repeated.
  while (filled < bytes) {
    const ssize_t n = ::getrandom(raw.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    // High half first: 0x3f becomes "3f".
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

}  // namespace ostrevan
