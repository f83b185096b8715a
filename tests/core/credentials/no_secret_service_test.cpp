// Without a Secret Service both operations fail with a text that says so, and nothing is written to any
// file instead. Each case runs in a forked child with its own environment, so the bus connection that GLib
// keeps per process never outlives the bus it points at.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "credentials/credential_store.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ostrevan;

// Runs `body` in a forked child and returns the text it produced; bounded by `seconds`.
std::string in_child(const std::function<std::string()>& body, int seconds = 30) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(static_cast<unsigned>(seconds));
    const std::string text = body();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) text += "\n(child ended by signal " + std::to_string(WTERMSIG(status)) + ")";
  return text;
}

// A session bus of our own that offers no Secret Service (no service files, so nothing is activated).
class BareBus {
 public:
  explicit BareBus(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path conf = folder / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << (folder / "socket").string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string conf_arg = "--config-file=" + conf.string();
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(conf_arg.c_str()),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address"), nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The daemon prints its address once it listens; wait for that line, at most ten seconds.
    pollfd p{out[0], POLLIN, 0};
    char buffer[512];
    while (pid_ > 0 && address_.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      address_.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (auto end = address_.find('\n'); end != std::string::npos) address_.resize(end);
  }
  ~BareBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

std::vector<std::string> files_under(const fs::path& root, const fs::path& except) {
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == except) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_directory()) files.push_back(it->path().string());
  }
  return files;
}

class NoSecretServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ostrevan-no-keyring.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* sub : {"home", "appdata", "run"}) fs::create_directories(root_ / sub);
    fs::permissions(root_ / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // In the child: an environment with nowhere to autolaunch a bus and every folder inside root_.
  void isolate(const std::string& bus_address) const {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "home" / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "home" / ".cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
  }

  // Saves, then loads; returns both error texts (or "saved" / "loaded"), one per line.
  static std::string save_and_load() {
    auto saved = save_credentials("trader", "secret");
    auto loaded = load_credentials();
    return (saved ? std::string("saved") : saved.error().text) + "\n" +
           (loaded ? std::string("loaded") : loaded.error().text);
  }

  fs::path root_;
};

TEST_F(NoSecretServiceTest, BothOperationsSaySoAndNothingIsWritten) {
  struct Case {
    const char* name;
    bool bare_bus;  // otherwise no bus at all
  };
  const Case cases[] = {{"no session bus", false}, {"a bus without a Secret Service", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BareBus> bus;
    std::string address = "unix:path=" + (root_ / "run" / "no-such-bus").string();
    if (c.bare_bus) {
      bus.emplace(root_ / "bus");
      ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
      address = bus->address();
    }
    const std::string text = in_child([&] {
      isolate(address);
      return save_and_load();
    });
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << text;
    const std::string save_text = text.substr(0, newline), load_text = text.substr(newline + 1);
    const std::string save_prefix = "Failed to save username to keyring: The Secret Service is not available: ";
    const std::string load_prefix = "Failed to load username from keyring: The Secret Service is not available: ";
    EXPECT_EQ(save_text.rfind(save_prefix, 0), 0u) << save_text;
    EXPECT_GT(save_text.size(), save_prefix.size()) << "no library text";
    EXPECT_EQ(load_text.rfind(load_prefix, 0), 0u) << load_text;
    EXPECT_EQ(files_under(root_, root_ / "bus"), std::vector<std::string>{});
    std::cout << "[ text ] " << save_text << "\n";
  }
}

}  // namespace
