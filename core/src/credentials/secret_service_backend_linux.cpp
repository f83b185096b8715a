// The credential store on Linux: the freedesktop Secret Service (gnome-keyring, KWallet, KeePassXC ...)
// through libsecret. Each entry is one item in the default collection with the string attributes
// service = "ostrevan" and user = "username" / "password".

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/utf8.hpp"
#include "credentials/credential_store.hpp"

namespace ostrevan {
namespace {

constexpr const char* kService = "ostrevan";

const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.ostrevan.Credential";
    // Items are found by their two attributes alone, so an entry created by hand with
    // `secret-tool store service ostrevan user password` is found as well.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Errors that mean nobody answers on the bus for the Secret Service, as opposed to a refusal by it.
bool means_unavailable(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED: return true;
      default: return false;
    }
  }
  return error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED;
}

// The keyring daemon was restarted (or crashed and was started again for the bus): the session that libsecret
// keeps for the process belongs to the old daemon, and every call would fail with it until the program ends.
bool means_stale_session(const GError* error) {
  if (means_unavailable(error)) return true;
  gchar* remote = g_dbus_error_get_remote_error(error);
  const bool no_session = remote != nullptr && std::string_view(remote) == "org.freedesktop.Secret.Error.NoSession";
  g_free(remote);
  return no_session;
}

ConfigError from_gerror(const GError* error) {
  const std::string text = error->message != nullptr ? error->message : "unknown error";
  if (means_unavailable(error)) return ConfigError{"The Secret Service is not available: " + text};
  return ConfigError{text};
}

// Connects to the session bus and opens a session with the Secret Service. libsecret keeps the connection
// for the process once it succeeded; until then every call tries again, so a keyring started later is found.
ConfigResult<ServicePtr> connect_service() {
  GError* raw_error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (service == nullptr) {
    const std::string text = error && error->message ? error->message : "unknown error";
    return ConfigError{"The Secret Service is not available: " + text};
  }
  return ServicePtr(service);
}

HashPtr attributes_for(const std::string& user) {
  return HashPtr(secret_attributes_build(credential_schema(), "service", kService, "user", user.c_str(), nullptr));
}

// One attempt, and once more on a new connection and session when the first failed for a stale session.
template <class Op>
auto with_fresh_session_on_failure(Op op) {
  bool stale = false;
  auto first = op(stale);
  if (first || !stale) return first;
  secret_service_disconnect();
  stale = false;
  return op(stale);
}

class SecretServiceBackend final : public CredentialBackend {
 public:
  ConfigResult<void> write(const std::string& user, const std::string& secret) override {
    return with_fresh_session_on_failure([&](bool& stale) { return write_once(user, secret, stale); });
  }

  ConfigResult<std::string> read(const std::string& user) override {
    return with_fresh_session_on_failure([&](bool& stale) { return read_once(user, stale); });
  }

 private:
  static ConfigResult<void> write_once(const std::string& user, const std::string& secret, bool& stale) {
    if (auto ok = check_credential_secret(secret); !ok) return ok.error();
    auto service = connect_service();
    if (!service) return service.error();

    const HashPtr attributes = attributes_for(user);
    // Stored with an explicit length: the text may be empty, and no byte of it is lost to a terminator.
    const ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = std::string(kService) + " " + user;
    GError* raw_error = nullptr;
    const gboolean stored =
        secret_service_store_sync(service->get(), credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value.get(), nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (!stored) {
      if (error) {
        stale = means_stale_session(error.get());
        return from_gerror(error.get());
      }
      return ConfigError{"The Secret Service did not store the entry"};
    }
    return {};
  }

  static ConfigResult<std::string> read_once(const std::string& user, bool& stale) {
    auto service = connect_service();
    if (!service) return service.error();

    const HashPtr attributes = attributes_for(user);
    GError* raw_error = nullptr;
    const ValuePtr value(
        secret_service_lookup_sync(service->get(), credential_schema(), attributes.get(), nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (error) {
      stale = means_stale_session(error.get());
      return from_gerror(error.get());
    }
    // A missing item is not an error for libsecret: the lookup just finds nothing.
    if (!value) return ConfigError{std::string(kMissingCredentialText)};

    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    std::string text(data != nullptr ? data : "", data != nullptr ? length : 0);
    if (!is_valid_utf8(text)) return ConfigError{"The entry in secure storage is not valid UTF-8 text"};
    return ConfigResult<std::string>(boost::system::in_place_value, std::move(text));
  }
};

}  // namespace

std::shared_ptr<CredentialBackend> platform_credential_backend() {
  static const std::shared_ptr<CredentialBackend> backend = std::make_shared<SecretServiceBackend>();
  return backend;
}

}  // namespace ostrevan
