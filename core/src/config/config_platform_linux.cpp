/*
 * Reads a file whole and replaces a file through a temporary copy, using POSIX calls, and picks
 * the settings folder from the environment. Each step that fails hands back errno as an error
 * code, and a small owner class closes descriptors on the way out. A replacement runs in a fixed
 * order: resolve the link, create the temporary file, copy the permissions, write, flush, close,
 * rename, then flush the folder.
 */
#include "config/config_platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "util/utf8.hpp"

namespace ostrevan {
namespace fs = std::filesystem;

namespace {

// The value is copied because a later change to the environment may invalidate the pointer getenv
// returns.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Call this straight after the failing call, since any library call in between may overwrite
// errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Closes the descriptor on every path out of a function; close errors that matter are checked explicitly.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor that the caller has taken
  // over.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A single write may take fewer bytes than asked, so the loop drops what was taken and goes on
// with the rest; a call interrupted by a signal is repeated.
std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::optional<fs::path> settings_base_folder() {
  if (auto appdata = env_text("APPDATA")) return fs::path(*appdata);
  // The XDG rules say a relative value is to be ignored.
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
  if (auto home = env_text("HOME")) return fs::path(*home) / ".config";
  return std::nullopt;
}

std::error_code read_whole_file(const fs::path& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  out.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::error_code replace_file_atomically(const fs::path& requested, std::string_view contents) {
  fs::path target = requested;
  std::error_code ec;
  // rename would replace the link itself, so the file it points to becomes the target.
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = std::move(resolved);
  }

  struct stat old_stat {};
  const bool exists = ::stat(target.c_str(), &old_stat) == 0;
  // rename needs write permission on the folder only, so without this check a read-only file would
  // be replaced.
  if (exists && ::access(target.c_str(), W_OK) != 0) return last_error();

  // rename cannot cross file systems, so the temporary file goes beside the target. A bare file
  // name has no parent and uses the current folder.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  static std::atomic<unsigned> counter{0};
  fs::path temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = folder / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                     std::to_string(counter.fetch_add(1)) + ".tmp");
    // O_EXCL refuses a name already taken, and the loop then tries the next counter value. When
    // replacing, the file starts private to its owner until fchmod below applies the old mode.
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
    if (raw_fd >= 0 || errno != EEXIST) break;
  }
  if (raw_fd < 0) return last_error();
  Fd fd(raw_fd);

  // The error is an argument, so errno is captured before close and unlink can change it.
  auto fail = [&](std::error_code error) {
    if (fd.get() >= 0) ::close(fd.release());
    ::unlink(temp.c_str());
    return error;
  };

  // The replacement keeps the permissions the user gave the old file.
  if (exists && ::fchmod(fd.get(), old_stat.st_mode & 07777) != 0) return fail(last_error());
  if (auto error = write_all(fd.get(), contents)) return fail(error);
  // Contents must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete data.
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (::close(fd.release()) != 0) return fail(last_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());

  // Make the rename itself durable; the new contents are already in place, so a failure here is not one
  // the caller could act on.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace ostrevan
