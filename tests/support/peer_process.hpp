// A test peer started as a program of its own (the platform simulator, the fake gateway): spawned with its
// arguments, the first lines it prints read within a time-out, and ended when the object goes.
//
// Library: `peer_process` (static), defined in tests/support/CMakeLists.txt; the peers' own launchers
// (sim_process.hpp, fake_tws_process.hpp) are built on it. Every call blocks the calling thread, bounded by
// its time-out; none throws. A PeerProcess is used from one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace ostrevan::test {

class PeerProcess {
 public:
  // Spawns `path` with `args` (its standard output a pipe to this process) and waits up to `timeout` for its
  // first `lines` lines. On failure ok() is false and error() says why, in the words `name` and `what` give it:
  // "<name> did not print its <what> in time (got "...")".
  PeerProcess(std::string path, std::vector<std::string> args, std::string name, std::string what, std::size_t lines,
              std::chrono::milliseconds timeout);
  // Sends SIGTERM, waits up to 2 s, then SIGKILL; always reaps the child. Never throws.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int pid() const { return pid_; }
  // The first lines it printed, without their line feeds (as many as were asked for when ok()).
  const std::vector<std::string>& lines() const { return lines_; }
  // Everything read from its standard output so far.
  const std::string& printed() const { return printed_; }
  // Marks the start as failed, for a launcher that cannot read the lines it got.
  void fail(std::string why) { error_ = std::move(why); }

 private:
  int pid_ = -1;
  int stdout_fd_ = -1;
  std::vector<std::string> lines_;
  std::string printed_;
  std::string error_;
};

}  // namespace ostrevan::test
