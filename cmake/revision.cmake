# Writes OUT, a header defining NAME as the source tree SRC's revision (its
# git commit, shortened; "" outside a git checkout). Run at every build; the
# file is rewritten only when the revision changes, so nothing else rebuilds.
execute_process(COMMAND git -C "${SRC}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  set(rev "")
endif()
set(text "// Written by the build (cmake/revision.cmake).\n#define ${NAME} \"${rev}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
