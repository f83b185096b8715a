#pragma once
// The trader's own downloads folder, where an export goes unless the settings name another.

#include <filesystem>
#include <optional>

namespace ostrevan {

// Linux: the XDG download folder (xdg-user-dirs); Windows: the Downloads known folder. Nothing when the
// system names none.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace ostrevan
