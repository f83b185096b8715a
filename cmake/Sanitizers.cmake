# Sanitizer builds. They exist to run the test suites, so they are kept cheap to build: -O1 (fast enough to run
# the suites, keeps the reports exact) and line tables only (-g1: enough for file:line in the stack traces).
# Every UBSan finding stops the test (-fno-sanitize-recover=all): a report in a log nobody reads is no report.
if(OSTREVAN_SANITIZE AND OSTREVAN_TSAN)
  message(FATAL_ERROR "OSTREVAN_SANITIZE and OSTREVAN_TSAN cannot be combined")
endif()
if(OSTREVAN_SANITIZE OR OSTREVAN_TSAN)
  add_compile_options(-O1 -g1 -fno-omit-frame-pointer)
endif()
if(OSTREVAN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
if(OSTREVAN_TSAN)
  # -Wno-tsan: GCC warns at every Asio fenced block (std::atomic_thread_fence, which ThreadSanitizer does not
  # model); the hand-overs behind them go through the scheduler's mutex, which it does see.
  add_compile_options(-fsanitize=thread -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
