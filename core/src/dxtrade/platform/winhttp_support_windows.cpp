/*
 * Gives the WinHTTP code its text conversions, readable error texts, and the set-up of sessions
 * and requests. WinHTTP takes and returns UTF-16 while callers here use UTF-8, so agent names pass
 * through widen and system messages through narrow. An error text is looked up in the system's
 * message tables first and ends with a fixed phrase if nothing is found, so it is not empty. A
 * session that cannot be opened comes back as an empty handle, and a request option that cannot be
 * set is not reported.
 */
#include "dxtrade/platform/winhttp_support.hpp"

#include <iterator>
#include <utility>

namespace ostrevan::dxtrade::winhttp {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures and the second fills. The length is passed explicitly, so the
  // size counts no terminating zero and the string needs no trimming. Empty input has returned
  // already, because the API treats a length of zero as an error.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  // Measures, then fills, as widen does. The last two arguments must stay null: with CP_UTF8 the
  // API refuses a default character or a used-default flag.
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
  return out;
}

namespace {

// What Windows says for the errors a trader is likely to meet, for systems whose WinHTTP carries no message
// table.
constexpr std::pair<DWORD, const char*> known[] = {
    {ERROR_WINHTTP_TIMEOUT, "The operation timed out"},
    {ERROR_WINHTTP_INTERNAL_ERROR, "An internal error occurred in the Microsoft Windows HTTP Services"},
    {ERROR_WINHTTP_INVALID_URL, "The URL is invalid"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "The URL does not use a recognized protocol"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "The server name or address could not be resolved"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "The operation was canceled"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "A connection with the server could not be established"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "The connection with the server was terminated abnormally"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "The server returned an invalid or unrecognized response"},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "The date in the certificate is invalid or has expired"},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "The host name in the certificate is invalid or does not match"},
    {ERROR_WINHTTP_SECURE_INVALID_CA, "A certificate chain was issued by an authority that is not trusted"},
    {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, "The revocation of the certificate could not be checked"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "An error occurred in the secure channel support"},
    {ERROR_WINHTTP_SECURE_FAILURE, "A security error occurred"},
    {ERROR_WINHTTP_SECURE_INVALID_CERT, "The certificate is invalid"},
    {ERROR_WINHTTP_SECURE_CERT_REVOKED, "The certificate has been revoked"},
    {ERROR_WINHTTP_HEADER_NOT_FOUND, "The requested header could not be located"},
    {ERROR_WINHTTP_INCORRECT_HANDLE_STATE, "The operation cannot be carried out in the current state of the handle"},
};

std::string message_from(HMODULE module, DWORD code) {
  wchar_t* buffer = nullptr;
  // Inserts are ignored because some system messages hold placeholders such as %1 and no arguments
  // are supplied for them.
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  // With the allocate flag the API stores a new buffer's address through this parameter, hence the
  // cast of a pointer to a pointer. The buffer belongs to this function and is released with
  // LocalFree once its text has been copied.
  const DWORD length = ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length));
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages usually end in a full stop and a line break; both go, so that error_text can
  // add the code in brackets on the same line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

}  // namespace

std::string error_text(DWORD code) {
  std::string text;
  // WinHTTP's codes have their texts in winhttp.dll, not in the system table, so this range is
  // looked up there and then in `known`. For example, 12002 gives "The operation timed out
  // (WinHTTP error 12002)", while code 5 skips this block and ends in "(error 5)".
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    // GetModuleHandleW adds no reference to the library, so nothing has to be freed afterwards.
    text = message_from(::GetModuleHandleW(L"winhttp.dll"), code);
    if (text.empty()) {
      for (const auto& [c, t] : known) {
        if (c == code) text = t;
      }
    }
    if (text.empty()) text = "WinHTTP failed";
    return text + " (WinHTTP error " + std::to_string(code) + ")";
  }
  text = message_from(nullptr, code);
  if (text.empty()) text = "Windows error";
  return text + " (error " + std::to_string(code) + ")";
}

Handle open_session(std::string_view agent) {
  const std::wstring wide_agent = widen(agent);
  const wchar_t* agent_ptr = wide_agent.empty() ? nullptr : wide_agent.c_str();
  // Windows 8.1 and later: the system's proxy, whatever set it (settings, PAC script, WPAD).
  HINTERNET session =
      ::WinHttpOpen(agent_ptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  // Systems that do not know the automatic access type fail the first call, and the second uses
  // the proxy configured for WinHTTP. If that fails too the handle is empty, so callers must test
  // it before use.
  if (session == nullptr) {
    session =
        ::WinHttpOpen(agent_ptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  return Handle(session);
}

void prepare_request(HINTERNET request, bool loopback) {
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  // The override applies to this one request; others from the same session keep the session's
  // proxy choice.
  if (loopback) {
    WINHTTP_PROXY_INFO none{};
    none.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &none, sizeof none);
  }
}

}  // namespace ostrevan::dxtrade::winhttp
