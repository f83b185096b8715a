# The libraries of the Windows build, every one of them Debian's: the mingw-w64 toolchain's own (Windows'
# system libraries, zlib from libz-mingw-w64-dev), headers of Debian's -dev packages (Boost, nlohmann-json,
# toml++, CLI11), and sources fetched with `apt-get source` by `scripts/setup.sh --windows` into
# OSTREVAN_DEBIAN_SRC, built here: SQLite (its amalgamation made from the source tree), date's tz.cpp with the
# IANA text files and CLDR's windowsZones.xml, simdjson, the brotli and zstd decoders, GoogleTest
# (/usr/src/googletest). The targets carry the names the Linux build finds, so the rooms' CMakeLists are the
# same on both.
set(OSTREVAN_DEBIAN_SRC "${CMAKE_SOURCE_DIR}/build/debian-src" CACHE PATH
    "Folder of the Debian source packages fetched by scripts/setup.sh --windows")

# One folder per source package: "<name>-<upstream version>".
function(ostrevan_debian_source out package)
  file(GLOB found LIST_DIRECTORIES true "${OSTREVAN_DEBIAN_SRC}/${package}-[0-9]*")
  list(FILTER found EXCLUDE REGEX "\\.(dsc|tar\\..*)$")
  if(NOT found)
    message(FATAL_ERROR "The Debian source of ${package} is not in ${OSTREVAN_DEBIAN_SRC}: run scripts/setup.sh --windows")
  endif()
  list(GET found 0 dir)
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

ostrevan_debian_source(sqlite_src sqlite3)
ostrevan_debian_source(date_src howardhinnant-date)
ostrevan_debian_source(tzdata_src tzdata)
ostrevan_debian_source(simdjson_src simdjson)
ostrevan_debian_source(brotli_src brotli)
ostrevan_debian_source(zstd_src libzstd)

# Every program in one folder, so the time-zone data beside them serves them all.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(OSTREVAN_RUNTIME_DIR ${CMAKE_BINARY_DIR}/bin)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Headers of the Linux -dev packages: links to exactly these folders (never /usr/include as a whole, whose
# glibc headers would shadow mingw's).
set(debian_headers ${CMAKE_BINARY_DIR}/debian-headers)
file(MAKE_DIRECTORY ${debian_headers})
foreach(dir boost nlohmann toml++ CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup.sh")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${debian_headers}/${dir} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${debian_headers})
# Windows 10 and later; Asio needs the socket library, the extension functions of mswsock and CNG's random.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock bcrypt)
add_library(nlohmann_json::nlohmann_json ALIAS Boost::headers)
add_library(tomlplusplus::tomlplusplus ALIAS Boost::headers)
add_library(CLI11::CLI11 ALIAS Boost::headers)

# zlib for the HTTP agent's gzip and deflate.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# SQLite: the amalgamation is generated from Debian's source tree (its own configure and make, host tools and
# tclsh), then compiled with the cross compiler.
set(sqlite_gen ${CMAKE_BINARY_DIR}/sqlite-amalgamation)
add_custom_command(
  OUTPUT ${sqlite_gen}/sqlite3.c ${sqlite_gen}/sqlite3.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${sqlite_gen}
  COMMAND ${CMAKE_COMMAND} -E chdir ${sqlite_gen} env CC=cc CFLAGS=-O0 sh ${sqlite_src}/configure --disable-tcl
          --disable-readline --disable-shared > ${sqlite_gen}/configure.log
  COMMAND ${CMAKE_COMMAND} -E chdir ${sqlite_gen} make sqlite3.c > ${sqlite_gen}/make.log
  COMMENT "Generating the SQLite amalgamation from Debian's source"
  VERBATIM)
add_library(sqlite3_windows STATIC ${sqlite_gen}/sqlite3.c)
target_include_directories(sqlite3_windows SYSTEM PUBLIC ${sqlite_gen})
target_compile_definitions(sqlite3_windows PRIVATE SQLITE_THREADSAFE=1 SQLITE_DEFAULT_FOREIGN_KEYS=0 SQLITE_DQS=0)
target_compile_options(sqlite3_windows PRIVATE -O2 -w)
add_library(SQLite::SQLite3 ALIAS sqlite3_windows)

# simdjson: Debian's single-header build.
add_library(simdjson_windows STATIC ${simdjson_src}/singleheader/simdjson.cpp)
target_include_directories(simdjson_windows SYSTEM PUBLIC ${simdjson_src}/singleheader)
target_compile_options(simdjson_windows PRIVATE -O2 -w)
add_library(simdjson::simdjson ALIAS simdjson_windows)

# date with its own time-zone database: tz.cpp reads the IANA text files and windowsZones.xml from a folder
# named at run time (cmake/tzdata_location_windows.cpp: OSTREVAN_TZDATA, else "tzdata" beside the program).
# The anchor makes every program that links date-tz carry that rule without calling it.
add_library(date_tz_windows STATIC ${date_src}/src/tz.cpp ${CMAKE_SOURCE_DIR}/cmake/tzdata_location_windows.cpp)
target_include_directories(date_tz_windows SYSTEM PUBLIC ${date_src}/include)
target_compile_definitions(date_tz_windows PUBLIC USE_OS_TZDB=0 HAS_REMOTE_API=0 AUTO_DOWNLOAD=0)
target_compile_options(date_tz_windows PRIVATE -O2 -w)
target_link_libraries(date_tz_windows PUBLIC ole32 shell32 INTERFACE -Wl,--undefined=ostrevan_tzdata_anchor)
add_library(date::date-tz ALIAS date_tz_windows)

# The time-zone data beside the programs: the IANA source files without their comment lines (date prints every
# line it does not know to standard error) and the Windows zone names.
set(tz_files africa antarctica asia australasia backward etcetera europe northamerica southamerica leapseconds version)
set(tz_out ${OSTREVAN_RUNTIME_DIR}/tzdata)
set(tz_outputs)
foreach(f ${tz_files})
  list(APPEND tz_outputs ${tz_out}/${f})
endforeach()
set(windows_zones /usr/share/unicode/cldr/common/supplemental/windowsZones.xml)
if(NOT EXISTS ${windows_zones})
  message(FATAL_ERROR "${windows_zones} is missing (package unicode-cldr-core): run scripts/setup.sh --windows")
endif()
add_custom_command(
  OUTPUT ${tz_outputs} ${tz_out}/windowsZones.xml
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${tzdata_src} -DOUT=${tz_out} "-DFILES=${tz_files}" -P
          ${CMAKE_SOURCE_DIR}/cmake/CopyTzdata.cmake
  COMMAND ${CMAKE_COMMAND} -E copy ${windows_zones} ${tz_out}/windowsZones.xml
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/CopyTzdata.cmake
  COMMENT "Installing the time-zone data beside the programs"
  VERBATIM)
add_custom_target(ostrevan_tzdata ALL DEPENDS ${tz_outputs} ${tz_out}/windowsZones.xml)
add_dependencies(date_tz_windows ostrevan_tzdata)

# The decoders of the HTTP agent's other content codings (brotli, zstd): decoding only.
file(GLOB brotli_sources ${brotli_src}/c/common/*.c ${brotli_src}/c/dec/*.c)
add_library(brotli_decoder_windows STATIC ${brotli_sources})
target_include_directories(brotli_decoder_windows SYSTEM PUBLIC ${brotli_src}/c/include)
target_compile_options(brotli_decoder_windows PRIVATE -O2 -w)
file(GLOB zstd_sources ${zstd_src}/lib/common/*.c ${zstd_src}/lib/decompress/*.c)
add_library(zstd_decoder_windows STATIC ${zstd_sources})
target_include_directories(zstd_decoder_windows SYSTEM PUBLIC ${zstd_src}/lib)
target_compile_definitions(zstd_decoder_windows PRIVATE ZSTD_DISABLE_ASM ZSTD_MULTITHREAD=0 ZSTD_LEGACY_SUPPORT=0)
target_compile_options(zstd_decoder_windows PRIVATE -O2 -w)

# GoogleTest from Debian's googletest package (its sources; there is no mingw build of the libraries).
if(OSTREVAN_BUILD_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # It names its targets GTest::gtest, GTest::gmock and GTest::gtest_main itself.
endif()
