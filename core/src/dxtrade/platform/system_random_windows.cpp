// The operating system's random source on Windows (the system-preferred generator of CNG).
#include <windows.h>
#include <bcrypt.h>

#include <random>

#include "dxtrade/platform/request_bodies.hpp"

namespace ostrevan::dxtrade {

RandomSource system_random() {
  return [](std::span<std::uint8_t> out) {
    if (out.empty()) return;
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status >= 0) return;
    std::random_device device;
    for (auto& b : out) b = static_cast<std::uint8_t>(device());
  };
}

}  // namespace ostrevan::dxtrade
