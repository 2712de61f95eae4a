# Writes OUT with SCHEMA_FINGERPRINT: the first 16 hex digits of a SHA-256 over the
# schema and migration sources in DIR (names and contents, sorted by name), so any
# change to a create statement or a step gives a new value.
file(GLOB sources RELATIVE ${DIR} ${DIR}/schema*.h ${DIR}/schema_*.cpp ${DIR}/migration*.cpp ${DIR}/migration*.h
     ${DIR}/person_link.cpp ${DIR}/request_workflows.cpp ${DIR}/punch_location_rules.cpp
     ${DIR}/request_context.cpp ${DIR}/workflow_choice.cpp)
list(SORT sources)
set(acc "")
foreach(name ${sources})
  file(SHA256 ${DIR}/${name} h)
  string(APPEND acc "${name}:${h}\n")
endforeach()
string(SHA256 digest "${acc}")
string(SUBSTRING "${digest}" 0 16 fp)
string(TOLOWER "${fp}" fp)
set(text "// Generated from the schema and migration sources; do not edit.\n#pragma once\n\nnamespace veko::db {\ninline constexpr char SCHEMA_FINGERPRINT[] = \"${fp}\";\n}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
