#pragma once
// The operating-system side of the settings file: where the settings folder is, reading a file whole, and
// replacing a file so that a crash mid-write never leaves it truncated. One implementation per platform
// (config_platform_linux.cpp, config_platform_windows.cpp). Safe to call from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrevan {

// The folder that holds the program's own "ostrevan" folder, or nullopt when the environment names none.
// Linux: APPDATA when set, otherwise XDG_CONFIG_HOME, otherwise $HOME/.config; an empty value or one that
// is not valid UTF-8 counts as unset, and so does a relative XDG_CONFIG_HOME. Windows: APPDATA only.
std::optional<std::filesystem::path> settings_base_folder();

// Reads the whole file into `out`. Returns the system error on failure (`out` is then unspecified).
std::error_code read_whole_file(const std::filesystem::path& path, std::string& out);

// Replaces the file's contents with `contents`: writes a temporary file in the same folder, flushes it to
// the disk and renames it over the target. On failure the target is untouched, the temporary file is
// removed and the system error is returned. A target that exists but may not be written is refused, as a
// plain overwrite would be. A symbolic link keeps pointing at the file it names; that file is replaced.
std::error_code replace_file_atomically(const std::filesystem::path& path, std::string_view contents);

}  // namespace ostrevan
