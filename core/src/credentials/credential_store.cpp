/*
 * Saves and loads the login pair through a replaceable backend kept in one process-wide slot. The
 * slot is guarded by a mutex and filled with the platform's backend on first use. Each save or
 * load takes its own shared pointer and does the slow store work outside the lock.
 */
#include "credentials/credential_store.hpp"

#include <mutex>

#include "util/utf8.hpp"

namespace ostrevan {
namespace {

constexpr const char* kUserName = "username";
constexpr const char* kUserPassword = "password";

// A function-local static is built on first use, so this also works when called during start-up of
// other globals.
std::mutex& backend_mutex() {
  static std::mutex m;
  return m;
}

// Read or change the slot only while holding backend_mutex; the reference itself gives no
// protection.
std::shared_ptr<CredentialBackend>& backend_slot() {
  static std::shared_ptr<CredentialBackend> slot;
  return slot;
}

ConfigError prefixed(const char* prefix, const ConfigError& error) { return ConfigError{prefix + error.text}; }

}  // namespace

ConfigResult<void> check_credential_secret(std::string_view secret) {
  // The limit counts UTF-16 units, not bytes: 1279 ASCII letters plus one emoji make 1281 units
  // and are refused.
  const std::optional<std::size_t> units = utf16_length(secret);
  if (!units) return ConfigError{"The value is not valid UTF-8 text and cannot be kept in secure storage"};
  if (*units > kMaxCredentialUtf16Units)
    return ConfigError{"The value is too long for secure storage: " + std::to_string(*units) +
                       " UTF-16 code units, at most " + std::to_string(kMaxCredentialUtf16Units) + " fit"};
  return {};
}

std::shared_ptr<CredentialBackend> credential_backend() {
  std::lock_guard lock(backend_mutex());
  auto& slot = backend_slot();
  // A null slot means the platform's backend, which is why storing a null pointer restores it at
  // the next call.
  if (!slot) slot = platform_credential_backend();
  return slot;
}

void set_credential_backend(std::shared_ptr<CredentialBackend> backend) {
  std::lock_guard lock(backend_mutex());
  backend_slot() = std::move(backend);
}

ConfigResult<void> save_credentials(const std::string& username, const std::string& password) {
  // This copy keeps the backend alive and the same for both writes, even if another thread
  // replaces it meanwhile.
  const std::shared_ptr<CredentialBackend> backend = credential_backend();
  if (auto r = backend->write(kUserName, username); !r)
    return prefixed("Failed to save username to keyring: ", r.error());
  if (auto r = backend->write(kUserPassword, password); !r)
    return prefixed("Failed to save password to keyring: ", r.error());
  return {};
}

ConfigResult<std::pair<std::string, std::string>> load_credentials() {
  const std::shared_ptr<CredentialBackend> backend = credential_backend();
  auto username = backend->read(kUserName);
  // The first failure ends the load, so the caller gets both values or an error naming the one
  // that failed.
  if (!username) return prefixed("Failed to load username from keyring: ", username.error());
  auto password = backend->read(kUserPassword);
  if (!password) return prefixed("Failed to load password from keyring: ", password.error());
  return std::pair{std::move(*username), std::move(*password)};
}

}  // namespace ostrevan
