# Fuzz targets (libFuzzer, with AddressSanitizer and UndefinedBehaviorSanitizer).
#
#   cmake -S . -B build-fuzz -G Ninja -DZU_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
#   zu_fuzz(NAME fuzz_x SRCS x_fuzz.cc DEPS ...)   # output in fuzz/ of the build dir
#
# With ZU_FUZZ=ON every library is built with the sanitizers and the fuzzer's
# coverage hooks, and each zu_fuzz target links libFuzzer's main. Without it
# a zu_fuzz target links a small driver (cmake/fuzz_replay_main.cc) that runs
# the target over the files named on its command line, so the targets and
# their seed corpora are built and replayed by the ordinary test suite.
option(ZU_FUZZ "build the fuzz targets with libFuzzer and the sanitizers (clang)" OFF)

if(ZU_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZU_FUZZ=ON needs clang (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
  endif()
  set(ZU_FUZZ_FLAGS -fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${ZU_FUZZ_FLAGS})
  add_link_options(-fsanitize=address,undefined)
else()
  add_library(zu_fuzz_replay_main STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cc)
endif()

function(zu_fuzz)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  if(ZU_FUZZ)
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} zu_fuzz_replay_main)
  endif()
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
