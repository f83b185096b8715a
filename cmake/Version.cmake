# The version text is fixed at build time: "<release> (<8 hex digits of the revision>[-modified])".
# A build outside a git checkout reads "<release> (unknown)".
set(OSTREVAN_VERSION_CPP ${CMAKE_BINARY_DIR}/generated/version_text.cpp)
add_custom_target(ostrevan_version_text
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${OSTREVAN_VERSION_CPP}
          -DRELEASE=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${OSTREVAN_VERSION_CPP}
  COMMENT "Fixing the version text"
  VERBATIM)
add_library(version_text STATIC ${OSTREVAN_VERSION_CPP})
add_dependencies(version_text ostrevan_version_text)
target_include_directories(version_text PUBLIC ${CMAKE_SOURCE_DIR}/core/src)
