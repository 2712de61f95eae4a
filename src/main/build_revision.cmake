# Writes OUT with the source revision of this build: `git rev-parse HEAD` in SRC,
# or 40 zeros when the tree is not a git checkout. Rewrites only on change.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SRC}
                OUTPUT_VARIABLE rev RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "0000000000000000000000000000000000000000")
endif()
set(text "// Generated at build time; do not edit.\n#pragma once\n\nnamespace veko::cli {\ninline constexpr char kSourceRevision[] = \"${rev}\";\n}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
