// Feeds arbitrary bytes to the settings file loader, with an in-memory credential store, and checks what it
// makes of them:
//  - nothing crashes, and the loaded settings never hold a login name or password;
//  - a file cleaned at load (login name and password moved to the store) reads back to the same settings and
//    is not cleaned a second time: the password is no longer in it;
//  - whatever loaded saves and reads back to the same settings.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/memory_credential_backend.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrevan;

const fs::path& folder() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "ostrevan-fuzz-settings-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(folder(), ignored);
    });
    return fs::path(pattern);
  }();
  return dir;
}

void fail(const char* what) {
  std::fprintf(stderr, "fuzz_settings: %s\n", what);
  std::abort();
}

bool same_number(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return (std::isnan(*a) && std::isnan(*b)) || *a == *b;
}

// Config's own == with NaN counted equal to NaN (TOML has nan, and a hotkey may carry it).
bool same_settings(const Config& a, const Config& b) {
  if (!(a.broker == b.broker) || !(a.account == b.account) || !(a.tui == b.tui) || a.theme != b.theme) return false;
  if (a.hotkeys.size() != b.hotkeys.size()) return false;
  for (std::size_t i = 0; i < a.hotkeys.size(); ++i) {
    const auto& x = a.hotkeys[i];
    const auto& y = b.hotkeys[i];
    if (x.key != y.key || x.action != y.action || !same_number(x.quantity, y.quantity) ||
        !same_number(x.price_offset, y.price_offset))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = std::make_shared<MemoryCredentialBackend>();
  set_credential_backend(store);
  const fs::path file = folder() / "config.toml";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  auto loaded = load_config_from(file);
  if (!loaded) return 0;
  if (loaded->broker.username || loaded->broker.password) fail("the loaded settings hold credentials");

  if (store->successful_writes() > 0) {
    // Cleaned: the file was rewritten without the two values.
    auto again = load_config_from(file);
    if (!again) fail("a cleaned settings file no longer loads");
    if (!same_settings(*again, *loaded)) fail("a cleaned settings file reads back different settings");
    if (store->successful_writes() != 2) fail("a cleaned settings file still carries the credentials");
  }

  const fs::path copy = folder() / "copy" / "config.toml";
  if (auto saved = save_config(*loaded, copy); !saved) fail("loaded settings cannot be saved");
  auto reread = load_config_from(copy);
  if (!reread) fail("saved settings do not load");
  if (!same_settings(*reread, *loaded)) fail("saved settings read back different");
  set_credential_backend(nullptr);
  return 0;
}
