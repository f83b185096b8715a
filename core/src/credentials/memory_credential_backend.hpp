#pragma once
// A credential backend that keeps the secrets in process memory, for tests of the callers (the settings
// dialog, the login, the cleaning of an old settings file). It applies the same size check as the real
// stores and can be told to fail the next write or read of one user, to test partial saves.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "credentials/credential_store.hpp"

namespace ostrevan {

class MemoryCredentialBackend final : public CredentialBackend {
 public:
  ConfigResult<void> write(const std::string& user, const std::string& secret) override;
  ConfigResult<std::string> read(const std::string& user) override;

  // The next write (or read) of `user` fails with `text` and changes nothing; later calls behave normally.
  void fail_next_write(const std::string& user, std::string text);
  void fail_next_read(const std::string& user, std::string text);

  // What is stored for `user` right now, or nullopt. Never fails, never consumes an injected failure.
  std::optional<std::string> stored(const std::string& user) const;
  // How many writes have succeeded so far (all users).
  std::size_t successful_writes() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  std::map<std::string, std::string> failing_writes_;
  std::map<std::string, std::string> failing_reads_;
  std::size_t successful_writes_ = 0;
};

}  // namespace ostrevan
