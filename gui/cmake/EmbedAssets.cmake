# Turns the page files into a C++ source of byte arrays (run with cmake -P at build time).
#   OUT           generated .cpp
#   FRONTEND_DIR  every file below it is served under its relative path (the page's ES modules included)
#   BRIDGE_PARTS  ;-separated files below FRONTEND_DIR concatenated into the served "bridge.js", a classic script
#                 (ES module `export`s removed, all in one function); they are not served on their own
#   VENDOR_FILES  ;-separated files from outside FRONTEND_DIR (libraries from npm), served as vendor/<file name>
cmake_minimum_required(VERSION 3.25)

function(append_array var_name content_hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content_hex}")
  file(APPEND "${OUT}.tmp" "static const unsigned char ${var_name}[] = {${bytes}0x00};\n")
endfunction()

file(WRITE "${OUT}.tmp" "// Generated from the page files by EmbedAssets.cmake. Do not edit.\n#include \"window/page_assets.hpp\"\n\nnamespace ostrevan {\nnamespace {\n")

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${FRONTEND_DIR}" "${FRONTEND_DIR}/*")
list(FILTER files EXCLUDE REGEX "(^|/)\\.")
list(SORT files)
set(bridge_sources "")
foreach(part ${BRIDGE_PARTS})
  file(RELATIVE_PATH rel "${FRONTEND_DIR}" "${part}")
  list(APPEND bridge_sources "${rel}")
endforeach()
set(table "")
set(index 0)
foreach(rel ${files})
  if(rel STREQUAL "bridge.js" OR rel IN_LIST bridge_sources)
    continue()  # the built bridge wins; its parts are inside it
  endif()
  file(READ "${FRONTEND_DIR}/${rel}" hex HEX)
  file(SIZE "${FRONTEND_DIR}/${rel}" size)
  append_array(asset_${index} "${hex}")
  string(APPEND table "    {\"${rel}\", asset_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

foreach(vendor ${VENDOR_FILES})
  get_filename_component(vendor_name "${vendor}" NAME)
  file(READ "${vendor}" hex HEX)
  file(SIZE "${vendor}" size)
  append_array(asset_${index} "${hex}")
  string(APPEND table "    {\"vendor/${vendor_name}\", asset_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(bridge "(function () {\n'use strict';\n")
foreach(part ${BRIDGE_PARTS})
  file(READ "${part}" text)
  string(REGEX REPLACE "(^|\n)export " "\\1" text "${text}")
  string(APPEND bridge "${text}\n")
endforeach()
string(APPEND bridge "})();\n")
file(WRITE "${OUT}.bridge.js" "${bridge}")
file(READ "${OUT}.bridge.js" hex HEX)
file(SIZE "${OUT}.bridge.js" size)
append_array(asset_bridge "${hex}")
string(APPEND table "    {\"bridge.js\", asset_bridge, ${size}},\n")

file(APPEND "${OUT}.tmp" "}  // namespace\n\nstd::span<const PageAsset> page_assets() {\n  static const PageAsset table[] = {\n${table}  };\n  return table;\n}\n\n}  // namespace ostrevan\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
