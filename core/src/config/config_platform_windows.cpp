/*
 * Does the settings file's disk work through the wide-character Win32 calls, so paths outside the
 * ANSI code page survive. Reading appends blocks until the end of the file. Replacing writes a
 * temporary file beside the target, flushes and closes it, and only then moves it over the old
 * one; a failure after its creation deletes the temporary file and returns the system error.
 */
#include "config/config_platform.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

namespace ostrevan {
namespace fs = std::filesystem;

namespace {

// Must run directly after the failing call, because later calls may overwrite the thread's last
// error.
std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  // The member is reset before CloseHandle, so neither the destructor nor a later failure path
  // closes the handle a second time, even when closing fails.
  bool close() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

// True when the UTF-16 text converts to UTF-8 without loss (no unpaired surrogates).
bool valid_utf16(const std::wstring& text) {
  // With no output buffer the call only measures, and it returns 0 on an unpaired surrogate. Empty
  // text would also give 0; the caller rules that out first.
  return ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0,
                               nullptr, nullptr) > 0;
}

}  // namespace

std::optional<fs::path> settings_base_folder() {
  // _wgetenv, not getenv: the narrow environment is in the ANSI code page and loses characters of user
  // names outside it.
  const wchar_t* value = ::_wgetenv(L"APPDATA");
  if (value == nullptr || *value == L'\0') return std::nullopt;
  std::wstring text(value);
  if (!valid_utf16(text)) return std::nullopt;
  return fs::path(text);
}

std::error_code read_whole_file(const fs::path& path, std::string& out) {
  // The sharing flags let others write, rename or delete the file while it is being read here.
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return last_error();
  out.clear();
  std::vector<char> buffer(16384);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return last_error();
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) return {};
    out.append(buffer.data(), got);
  }
}

std::error_code replace_file_atomically(const fs::path& requested, std::string_view contents) {
  fs::path target = requested;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = std::move(resolved);
  }
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  // For a missing file the attributes come back as a value with every bit set, so that case is
  // excluded before the read-only bit is tested.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    return {ERROR_ACCESS_DENIED, std::system_category()};

  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(L".");
  static std::atomic<unsigned> counter{0};
  fs::path temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = folder / (L"." + target.filename().wstring() + L"." + std::to_wstring(::GetCurrentProcessId()) + L"." +
                     std::to_wstring(counter.fetch_add(1)) + L".tmp");
    // CREATE_NEW fails if the name exists, which sends the loop to the next counter value. Share
    // mode 0 keeps others from opening the half-written file.
    raw = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (raw == INVALID_HANDLE_VALUE) return last_error();
  Handle file(raw);

  // The caller's error is evaluated before this body runs, so closing and deleting cannot replace
  // it.
  auto fail = [&](std::error_code error) {
    if (file.get() != INVALID_HANDLE_VALUE) file.close();
    ::DeleteFileW(temp.c_str());
    return error;
  };

  while (!contents.empty()) {
    // WriteFile takes a 32-bit length, so the data goes out in pieces of at most 1 MiB: 2.5 MiB
    // takes writes of 1, 1 and 0.5 MiB if each is accepted whole.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(file.get(), contents.data(), chunk, &written, nullptr)) return fail(last_error());
    contents.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file.get())) return fail(last_error());
  // The handle was opened without sharing, so the move below would fail while it is still open.
  if (!file.close()) return fail(last_error());
  // Write-through makes the call return only once the move has reached the disk.
  if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(last_error());
  return {};
}

}  // namespace ostrevan
