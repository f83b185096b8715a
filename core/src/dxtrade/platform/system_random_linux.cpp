// The operating system's random source on Linux (getrandom).
#include <sys/random.h>

#include <cerrno>
#include <random>

#include "dxtrade/platform/request_bodies.hpp"

namespace ostrevan::dxtrade {

// The returned source fills the whole span before it returns, and an empty span makes no system
// call at all.
RandomSource system_random() {
  return [](std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
      // getrandom may deliver fewer bytes than asked, so each call starts at `filled`: 40 wanted
      // and 32 delivered leaves 8 at offset 32.
      const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
      if (n > 0) {
        filled += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        // A failure other than an interrupted call moves the remaining bytes to
        // std::random_device; this brings `filled` to the end and so stops the outer loop too.
        std::random_device device;
        for (; filled < out.size(); ++filled) out[filled] = static_cast<std::uint8_t>(device());
      }
    }
  };
}

}  // namespace ostrevan::dxtrade
