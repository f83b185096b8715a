/*
 * Asks GLib for the download folder and copies the path, because GLib owns the returned string.
 */
#include "session/downloads_folder.hpp"

#include <glib.h>

namespace ostrevan {

std::optional<std::filesystem::path> downloads_folder() {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads == nullptr || *downloads == '\0') return std::nullopt;
  return std::filesystem::path(downloads);
}

}  // namespace ostrevan
