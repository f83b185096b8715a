/*
 * Keeps secrets in a map and answers reads and writes from it, with failures that can be planted
 * per user. A planted failure waits in its own map until the matching call finds it, removes it
 * and returns its text. One mutex guards all the maps and the counter.
 */
#include "credentials/memory_credential_backend.hpp"

namespace ostrevan {

ConfigResult<void> MemoryCredentialBackend::write(const std::string& user, const std::string& secret) {
  // A secret refused here returns before the planted failures are looked at, so a planted failure
  // stays armed for the next acceptable write.
  if (auto ok = check_credential_secret(secret); !ok) return ok.error();
  std::lock_guard lock(mutex_);
  if (auto it = failing_writes_.find(user); it != failing_writes_.end()) {
    // The text is moved out before the erase, which destroys the map entry holding it.
    ConfigError error{std::move(it->second)};
    failing_writes_.erase(it);
    return error;
  }
  entries_[user] = secret;
  ++successful_writes_;
  return {};
}

ConfigResult<std::string> MemoryCredentialBackend::read(const std::string& user) {
  std::lock_guard lock(mutex_);
  if (auto it = failing_reads_.find(user); it != failing_reads_.end()) {
    ConfigError error{std::move(it->second)};
    failing_reads_.erase(it);
    return error;
  }
  auto it = entries_.find(user);
  if (it == entries_.end()) return ConfigError{std::string(kMissingCredentialText)};
  return ConfigResult<std::string>(boost::system::in_place_value, it->second);
}

void MemoryCredentialBackend::fail_next_write(const std::string& user, std::string text) {
  std::lock_guard lock(mutex_);
  // Planting again before the write happens replaces the earlier text; failures do not queue up.
  failing_writes_[user] = std::move(text);
}

void MemoryCredentialBackend::fail_next_read(const std::string& user, std::string text) {
  std::lock_guard lock(mutex_);
  failing_reads_[user] = std::move(text);
}

std::optional<std::string> MemoryCredentialBackend::stored(const std::string& user) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(user);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryCredentialBackend::successful_writes() const {
  std::lock_guard lock(mutex_);
  return successful_writes_;
}

}  // namespace ostrevan
