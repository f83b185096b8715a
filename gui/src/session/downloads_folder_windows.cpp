/*
 * Asks Windows for the Downloads folder and copies its path before freeing the buffer, which must
 * be released even when the call fails.
 */
#include "session/downloads_folder.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace ostrevan {

std::optional<std::filesystem::path> downloads_folder() {
  PWSTR folder = nullptr;
  std::optional<std::filesystem::path> found;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_DEFAULT, nullptr, &folder)) && folder && *folder) {
    found = std::filesystem::path(folder);
  }
  CoTaskMemFree(folder);
  return found;
}

}  // namespace ostrevan
