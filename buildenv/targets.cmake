# Targets of package buildenv. The top-level scan passes over directories
# whose names begin with "build" (it takes them for build trees), so
# repos/CMakeLists.txt includes this file too; the first include defines
# the targets and later ones do nothing.
if(NOT TARGET buildenv)
  set(_d ${CMAKE_CURRENT_LIST_DIR})
  zu_library(NAME buildenv SRCS ${_d}/buildenv.cc ${_d}/credentials.cc ${_d}/flags.cc
             DEPS runtime settings absl::random_random absl::strings absl::synchronization
                  nlohmann_json::nlohmann_json)
  zu_test(NAME buildenv_test SRCS ${_d}/buildenv_test.cc DEPS buildenv)
  zu_test(NAME buildenv_flags_test SRCS ${_d}/flags_test.cc DEPS buildenv)
endif()
