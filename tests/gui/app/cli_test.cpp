// The program's command line, run as a process: help, usage errors that end it before anything starts, and
// browser mode's first line (also the automatic fall-back when there is no display).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

// Starts the built executable as a child with its stdout and stderr on two pipes, collects both
// until they close or a time limit passes, and hands the texts and exit status to the tests. The
// fixture gives the child an APPDATA folder of its own, so a test can tell from the disk whether
// the program got as far as creating anything. The child otherwise inherits this process's
// environment, less the variables that would change what is tested.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
  // Also -1 when the pipes or the spawn failed, when a signal ended the program or when it was
  // stopped after its first line, so -1 alone does not mean a time-out.
  int status = -1;  // exit status; -1 when it was still running at the deadline (then killed)
  std::string out;
  std::string err;
};

// Runs the program with `args` and a clean display-less environment plus `env`, until it ends, or until
// `stop_after_line` is seen on stdout (then it is terminated), or the deadline passes.
Run run_program(const std::vector<std::string>& args, const std::vector<std::string>& env, std::chrono::seconds limit,
                bool stop_after_line = false) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);

  std::vector<std::string> argv_text = {OSTREVAN_GUI_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_text, which must not change or grow from here
  // until the spawn; the same holds for envp and env_text.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // rfind from position 0 matches at the start only, so it tests for a prefix. Inherited values
    // go before `env` is appended, or the child could see two APPDATA entries.
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        entry.rfind("OSTREVAN_DEBUG=", 0) == 0 || entry.rfind("APPDATA=", 0) == 0)
      continue;
    env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copies of the write ends: while one is open, read never reports end
  // of file and each run would last until the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Run run;
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool stopped = false;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    // Cast down to whole milliseconds, so 0.4 ms left becomes 0; the 1 added below makes poll wait
    // instead of spinning.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (poll(fds, 2, static_cast<int>(left.count()) + 1) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe has fd -1, which poll ignores. POLLHUP counts as readable because the read
      // that returns 0 is what closes the pipe and lowers open_fds.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
    }
    // Only asks the program to end, and only once; the loop goes on reading, so what it writes
    // while shutting down is still collected.
    if (stop_after_line && !stopped && run.out.find('\n') != std::string::npos) {
      kill(pid, SIGTERM);
      stopped = true;
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int wstatus = 0;
  // A pipe still open here means the deadline passed. The kill comes before waitpid, which would
  // otherwise block on a program that keeps running.
  if (open_fds > 0) kill(pid, SIGKILL);
  waitpid(pid, &wstatus, 0);
  run.status = (open_fds > 0 || stopped) ? -1 : (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);
  return run;
}

// The folder name depends only on the process id, so tests run in one process share it; TearDown
// removes it so that the next one starts with an empty folder.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    appdata_ = fs::temp_directory_path() / ("ostrevan-cli-" + std::to_string(getpid()));
    fs::create_directories(appdata_);
  }
  void TearDown() override { fs::remove_all(appdata_); }
  std::vector<std::string> env() const { return {"APPDATA=" + appdata_.string()}; }
  fs::path appdata_;
};

TEST_F(CommandLine, HelpNamesTheOptions) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const auto r = run_program({flag}, env(), std::chrono::seconds(10));
    EXPECT_EQ(r.status, 0);
    for (const char* text : {"Corvantis Trader GUI", "ostrevan-gui", "-d,--debug", "Enable debug logging to stderr",
                             "-h,--help", "--serve"}) {
      EXPECT_NE(r.out.find(text), std::string::npos) << text << " missing from:\n" << r.out;
    }
  }
}

TEST_F(CommandLine, UsageErrorsEndTheProgramBeforeAnythingStarts) {
  // The port cases lie just below and well above the valid range of 1 to 65535, or are no number
  // at all.
  const std::vector<std::vector<std::string>> cases = {
      {"-x"},        {"positional"},    {"--debug=1"},   {"--debug=true"}, {"--debug="},
      {"--serve=0"}, {"--serve=70000"}, {"--serve=abc"}, {"--version"},    {"-d", "extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    // Without a display the program would otherwise serve and print an address.
    const auto r = run_program(args, env(), std::chrono::seconds(10));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out.find("http://"), std::string::npos) << r.out;
    EXPECT_FALSE(r.err.empty()) << "no usage message";
    EXPECT_FALSE(fs::exists(appdata_ / "ostrevan")) << "something started";
  }
}

TEST_F(CommandLine, BrowserModeAddressIsTheFirstLine) {
  struct Case {
    std::vector<std::string> args;
    bool fallback_note;
  };
  const Case cases[] = {{{"--serve"}, false}, {{"-d", "--serve"}, false}, {{}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("no arguments, no display") : c.args.back());
    const auto r = run_program(c.args, env(), std::chrono::seconds(20), true);
    // Without a newline find gives npos and the whole output is taken, so a program that ended
    // early fails the match below with its full text shown.
    const auto first = r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32}/)"))) << r.out << r.err;
    // Checked both ways: the note must appear when the program fell back by itself and must not
    // when --serve asked for browser mode.
    EXPECT_EQ(r.err.find("no display") != std::string::npos, c.fallback_note) << r.err;
  }
}

}  // namespace
