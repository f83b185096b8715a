#pragma once
// The two credential-store entries (service "ostrevan", users "username" and "password").
//
// Backends: the Secret Service on Linux, the Windows Credential Manager on Windows, and an in-memory store
// for tests of the callers. No backend ever falls back to a plain file. Calls may come from several threads
// at once.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"

namespace ostrevan {

// The most a secret may hold, in UTF-16 code units: what the Windows Credential Manager keeps (2560 bytes of
// UTF-16). Every backend enforces it, so a value saved on one platform fits on the other.
inline constexpr std::size_t kMaxCredentialUtf16Units = 1280;

// The text a backend reports for an entry that does not exist.
inline constexpr std::string_view kMissingCredentialText = "No matching entry found in secure storage";

// One backend: reads and writes one secret by user name under the service "ostrevan". Implementations are
// safe to call from several threads at once.
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // Creates or replaces the secret (text, UTF-8; empty allowed). Refuses text that is not valid UTF-8 or is
  // longer than kMaxCredentialUtf16Units (see check_credential_secret); otherwise the store's own text.
  virtual ConfigResult<void> write(const std::string& user, const std::string& secret) = 0;
  // Error: the store's own text; a missing entry reads kMissingCredentialText.
  virtual ConfigResult<std::string> read(const std::string& user) = 0;
};

// The check every backend applies before it writes: the secret must be valid UTF-8 and take at most
// kMaxCredentialUtf16Units UTF-16 code units (a character outside the Basic Multilingual Plane counts two).
ConfigResult<void> check_credential_secret(std::string_view secret);

// The platform's backend (Secret Service on Linux, Credential Manager on Windows); one shared instance.
std::shared_ptr<CredentialBackend> platform_credential_backend();

// The backend used by save_credentials/load_credentials: the platform's unless replaced. Replacing it
// (tests) affects every later call in the process; a null pointer restores the platform's. Thread-safe;
// a call already running keeps the backend it started with.
std::shared_ptr<CredentialBackend> credential_backend();
void set_credential_backend(std::shared_ptr<CredentialBackend> backend);

// Writes the login name, then the password. "Failed to save username to keyring: " / "Failed to save
// password to keyring: " + the store's text.
ConfigResult<void> save_credentials(const std::string& username, const std::string& password);

// Reads both. "Failed to load username from keyring: " / "Failed to load password from keyring: " + text.
ConfigResult<std::pair<std::string, std::string>> load_credentials();

}  // namespace ostrevan
