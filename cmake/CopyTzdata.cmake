# Copies the IANA time-zone source files FILES from SOURCE to OUT without their comment lines.
file(MAKE_DIRECTORY ${OUT})
foreach(f ${FILES})
  file(READ ${SOURCE}/${f} text)
  string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" text "${text}")
  string(REGEX REPLACE "\n\n+" "\n" text "${text}")
  file(WRITE ${OUT}/${f} "${text}")
endforeach()
