// The credential store on Windows: generic credentials in the Credential Manager, one per user name, filed
// under the target "<user>.ostrevan". The secret is the text as UTF-16 little-endian without a terminator.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincred.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.hpp"
#include "credentials/credential_store.hpp"

namespace ostrevan {
namespace {

constexpr const char* kService = "ostrevan";

// UTF-8 to UTF-16; nullopt when the text is not valid UTF-8.
std::optional<std::wstring> widen(std::string_view text) {
  // MultiByteToWideChar treats a zero length as an error, so empty text is answered here.
  if (text.empty()) return std::wstring();
  // The first call measures and validates, the second fills a string of exactly that size. The
  // length is passed explicitly, so no terminator is counted.
  const int size =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// UTF-16 to UTF-8; nullopt when the text holds an unpaired surrogate.
std::optional<std::string> narrow(const wchar_t* text, std::size_t length) {
  // A zero length would be reported as a failure by the conversion, though an empty secret is
  // allowed.
  if (length == 0) return std::string();
  const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), out.data(), size, nullptr,
                        nullptr);
  return out;
}

// Turns a Windows error code into UTF-8 text without the trailing line break that system messages
// carry. If there is no message or it cannot be converted, the code itself is shown, as in
// "Windows error 12345".
std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::optional<std::string> text;
  if (length > 0 && buffer != nullptr) text = narrow(buffer, length);
  if (buffer != nullptr) ::LocalFree(buffer);
  std::string result = text.value_or("");
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ')) result.pop_back();
  if (result.empty()) result = "Windows error " + std::to_string(code);
  return result;
}

// CredReadW returns one allocated block that must be released with CredFree, not delete.
struct CredFreeDeleter {
  void operator()(CREDENTIALW* credential) const { ::CredFree(credential); }
};

// Holds no data members, so concurrent calls on the shared instance work on their own local
// buffers and meet only in the system's store.
class CredentialManagerBackend final : public CredentialBackend {
 public:
  ConfigResult<void> write(const std::string& user, const std::string& secret) override {
    // Checked before anything is converted: the limit of 1280 units becomes 2560 bytes in the
    // blob.
    if (auto ok = check_credential_secret(secret); !ok) return ok.error();
    // The user name "username" gives the target "username.ostrevan"; read must build the same text
    // to find the entry.
    std::optional<std::wstring> target = widen(user + "." + kService);
    std::optional<std::wstring> user_name = widen(user);
    std::optional<std::wstring> wide_secret = widen(secret);
    if (!target || !user_name || !wide_secret) return ConfigError{"The value is not valid UTF-8 text"};

    std::vector<BYTE> blob(wide_secret->size() * 2);
    for (std::size_t i = 0; i < wide_secret->size(); ++i) {
      // Each unit is split low byte first: the euro sign, 0x20AC, is stored as AC 20.
      const auto unit = static_cast<std::uint16_t>((*wide_secret)[i]);
      blob[2 * i] = static_cast<BYTE>(unit & 0xFF);
      blob[2 * i + 1] = static_cast<BYTE>(unit >> 8);
    }
    std::wstring comment = L"ostrevan login data";
    // The structure takes pointers to non-const text, so this and the comment are writable locals.
    // They and the converted strings must stay alive until CredWriteW returns.
    wchar_t empty_alias[] = L"";

    CREDENTIALW credential{};
    credential.Flags = 0;
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target->data();
    credential.Comment = comment.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
    // This level keeps the entry after the user logs off and lets it roam with the user's profile.
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.AttributeCount = 0;
    credential.Attributes = nullptr;
    credential.TargetAlias = empty_alias;
    credential.UserName = user_name->data();

    const BOOL ok = ::CredWriteW(&credential, 0);
    // The error code is saved before the buffers are wiped, so the wiping calls cannot disturb it.
    const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
    ::SecureZeroMemory(blob.data(), blob.size());
    ::SecureZeroMemory(wide_secret->data(), wide_secret->size() * sizeof(wchar_t));
    if (!ok) return ConfigError{system_text(code)};
    return {};
  }

  ConfigResult<std::string> read(const std::string& user) override {
    std::optional<std::wstring> target = widen(user + "." + kService);
    if (!target) return ConfigError{"The value is not valid UTF-8 text"};
    CREDENTIALW* raw = nullptr;
    if (!::CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      const DWORD code = ::GetLastError();
      // A missing entry gets the wording shared by the backends, while other failures keep the
      // system's text.
      if (code == ERROR_NOT_FOUND) return ConfigError{std::string(kMissingCredentialText)};
      return ConfigError{system_text(code)};
    }
    const std::unique_ptr<CREDENTIALW, CredFreeDeleter> credential(raw);
    const DWORD size = credential->CredentialBlobSize;
    // A UTF-16 unit takes two bytes, so an odd size cannot come from write and would lose its last
    // byte in the halving below.
    if (size % 2 != 0) return ConfigError{"The entry in secure storage is not valid UTF-16 text"};
    std::wstring wide(size / 2, L'\0');
    // Reverses the split done in write, low byte first: AC 20 becomes 0x20AC again.
    for (std::size_t i = 0; i < wide.size(); ++i)
      wide[i] = static_cast<wchar_t>(credential->CredentialBlob[2 * i] |
                                     (static_cast<std::uint16_t>(credential->CredentialBlob[2 * i + 1]) << 8));
    // An unpaired surrogate gives nullopt here. The wide copy is wiped before that result is
    // examined, so both outcomes clear it.
    std::optional<std::string> text = narrow(wide.data(), wide.size());
    ::SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    if (!text) return ConfigError{"The entry in secure storage is not valid UTF-16 text"};
    return ConfigResult<std::string>(boost::system::in_place_value, std::move(*text));
  }
};

}  // namespace

// The static is initialised once, even when several threads make the first call together.
std::shared_ptr<CredentialBackend> platform_credential_backend() {
  static const std::shared_ptr<CredentialBackend> backend = std::make_shared<CredentialManagerBackend>();
  return backend;
}

}  // namespace ostrevan
