#pragma once
// The two credential-store entries (service "ostrevan", users "username" and "password").
//
// Backends: the Secret Service on Linux, the Windows Credential Manager on Windows, and an in-memory store
// for tests of the callers. No backend ever falls back to a plain file. Calls may come from several threads
// at once.

#include <memory>
#include <string>
#include <utility>

#include "config/config.hpp"

namespace ostrevan {

// One backend: reads and writes one secret by user name under the service "ostrevan".
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // Creates or replaces the secret. Error: the store's own text.
  virtual ConfigResult<void> write(const std::string& user, const std::string& secret) = 0;
  // Error: the store's own text; a missing entry reads "No matching entry found in secure storage".
  virtual ConfigResult<std::string> read(const std::string& user) = 0;
};

// The platform's backend (Secret Service / Credential Manager).
std::shared_ptr<CredentialBackend> platform_credential_backend();

// The backend used by save_credentials/load_credentials; the platform's unless replaced (tests).
std::shared_ptr<CredentialBackend> credential_backend();
void set_credential_backend(std::shared_ptr<CredentialBackend> backend);

// Writes the login name, then the password. "Failed to save username to keyring: " / "Failed to save
// password to keyring: " + the store's text.
ConfigResult<void> save_credentials(const std::string& username, const std::string& password);

// Reads both. "Failed to load username from keyring: " / "Failed to load password from keyring: " + text.
ConfigResult<std::pair<std::string, std::string>> load_credentials();

}  // namespace ostrevan
