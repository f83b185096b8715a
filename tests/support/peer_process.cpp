/*
 * Spawns a child program with its standard output on a pipe and collects its first lines as the
 * sign that it is up. The constructor does all the starting and reading; any failure leaves a text
 * in error_, which is what ok() tests. The process id and the pipe's read end are stored as soon
 * as they exist, so the destructor can clean up after a start that stopped halfway.
 */
#include "support/peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace ostrevan::test {

PeerProcess::PeerProcess(std::string path, std::vector<std::string> args, std::string name, std::string what,
                         std::size_t lines, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv_text;
  argv_text.push_back(std::move(path));
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers look into argv_text, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on its standard
  // output lacks the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  stdout_fd_ = fds[0];
  // posix_spawn returns its error code, so the text comes from rc and not from errno.
  if (rc != 0) {
    error_ = "spawn " + argv_text.front() + ": " + std::strerror(rc);
    return;
  }
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (static_cast<std::size_t>(std::count(printed_.begin(), printed_.end(), '\n')) < lines) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = name + " did not print its " + what + " in time (got \"" + printed_ + "\")";
      return;
    }
    pollfd p{stdout_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;  // time-out, or a signal: look again
    char buf[512];
    const ssize_t got = ::read(stdout_fd_, buf, sizeof buf);
    // Zero means end of file, which can arrive only because the parent closed its own write end
    // above.
    if (got <= 0) {
      error_ = name + " ended before printing its " + what + " (got \"" + printed_ + "\")";
      return;
    }
    printed_.append(buf, static_cast<std::size_t>(got));
  }
  // A read may bring more than was asked for; the surplus stays in printed_. With "a\nb\n" and two
  // lines, the cuts are at 1 and 3, giving "a" and "b".
  for (std::size_t start = 0; lines_.size() < lines;) {
    const std::size_t end = printed_.find('\n', start);
    lines_.push_back(printed_.substr(start, end - start));
    start = end + 1;
  }
}

PeerProcess::~PeerProcess() {
  // The guard matters: kill() with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    bool reaped = false;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // Zero from waitpid means still running. A negative result ends the wait as well, since
      // there is then no child left to collect.
      if (r == pid_ || r < 0) {
        reaped = true;
        break;
      }
      ::usleep(10000);
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

}  // namespace ostrevan::test
