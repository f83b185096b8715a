# ostrevan_add_fuzz(<name> SOURCES <files...> [LIBS <targets...>] [SECONDS <s>])
#
# One fuzz harness (LLVMFuzzerTestOneInput) with its seed corpus in ./corpus. With clang it is a libFuzzer
# target; with any other compiler it is linked with the replay-and-mutate driver. Either way the suite runs it
# for a few seconds over the seeds (label `fuzz`); new inputs go to a scratch folder in the build tree, never
# into the sources. scripts/fuzz_long.sh builds the instrumented clang build and runs the targets for longer.
include_guard(GLOBAL)

function(ostrevan_add_fuzz name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 5)
  endif()
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/scratch)
    file(MAKE_DIRECTORY ${scratch})
    add_test(NAME ${name}_short
             COMMAND ${name} -max_total_time=${F_SECONDS} -max_len=4096 -timeout=20 ${scratch} ${corpus})
  else()
    add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/dxtrade_codec/replay_main.cpp)
    add_test(NAME ${name}_short COMMAND ${name} ${corpus} 3)
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  ostrevan_warnings(${name})
  set_tests_properties(${name}_short PROPERTIES TIMEOUT 60 LABELS fuzz)
endfunction()
