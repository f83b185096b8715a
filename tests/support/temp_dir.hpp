// A fresh folder under the system's temporary folder, removed with everything in it when the object goes.
#pragma once

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ostrevan::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    // A name nobody holds yet: creating a folder fails when it exists, so two tests never share one.
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(random()));
      std::filesystem::path candidate = base / (prefix + suffix);
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        path_ = std::move(candidate);
        return;
      }
      if (ec) throw std::runtime_error("Cannot create a folder under " + base.string() + ": " + ec.message());
    }
    throw std::runtime_error("Cannot find a free folder name under " + base.string());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ostrevan::test
