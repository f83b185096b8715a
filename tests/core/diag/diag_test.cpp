/*
 * Checks that OSTREVAN_DEBUG switches debugging on when set to valid text, whatever it says, and
 * that lines sent to stderr by several threads at once come out unbroken.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.hpp"

namespace {

// The flag is fixed once per process, so each case runs in a forked child with its own environment.
int debug_in_child(const char* value) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (value)
      ::setenv("OSTREVAN_DEBUG", value, 1);
    else
      ::unsetenv("OSTREVAN_DEBUG");
    // The answer travels back as the exit status; _exit skips the atexit handlers and stdio flush
    // inherited from the test process.
    _exit(ostrevan::debug_enabled() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WEXITSTATUS(status);
}

TEST(DebugFlag, AnyValidValueSwitchesDebugOn) {
  // The last two values are not valid UTF-8 (0xff never occurs in it, 0xc0 0xaf is an overlong
  // form) and give the same result as unset.
  struct Case {
    const char* value;
    int expected;
  } cases[] = {{"1", 1}, {"0", 1}, {"false", 1}, {"", 1}, {"é", 1}, {nullptr, 0}, {"\xff\xfe", 0}, {"\xc0\xaf", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(debug_in_child(c.value), c.expected);
  }
}

TEST(DiagLines, WholeLinesFromManyThreads) {
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) ostrevan::diag_line("t" + std::to_string(t), std::string(40, 'a' + t));
    });
  for (auto& th : threads) th.join();
  const std::string out = testing::internal::GetCapturedStderr();
  std::size_t lines = 0, pos = 0;
  while (pos < out.size()) {
    const auto nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = out.substr(pos, nl - pos);
    // "[t3] " is 5 characters, plus 40 letters; line[5] is the first letter, and 'd' must pair
    // with t3.
    ASSERT_EQ(line.size(), 45u) << line;
    const char c = line[5];
    EXPECT_EQ(line, "[t" + std::to_string(c - 'a') + "] " + std::string(40, c));
    ++lines;
    pos = nl + 1;
  }
  // 8 threads times 200 lines, so none is lost.
  EXPECT_EQ(lines, 1600u);
}

}  // namespace
