# Helpers for package CMakeLists.txt files.
#
#   zu_library(NAME name SRCS a.cc b.cc DEPS lib1 lib2)
#   zu_program(NAME name SRCS main.cc DEPS ...)       # an installed binary, output in bin/
#   zu_test(NAME name SRCS x_test.cc DEPS ... [LABELS slow] [TIMEOUT secs])
#                                                     # one ctest entry; see below
#   zu_benchmark(NAME name SRCS x_benchmark.cc DEPS ... [SMOKE args...])
#                                                     # built; with SMOKE, ctest runs it once as
#                                                     # name_smoke with those arguments (a tiny size)
#   zu_embed(NAME name FILES x.html ...)             # texts built into a program: include
#                                                      # "dir/x.html.h" (path from the tree root)
#                                                      # for zu_embedded::dir_x_html
#   zu_proto_library(NAME name PROTOS x.proto DEPS ... [GRPC]) # C++ of the messages; include
#                                                      # "dir/x.pb.h" (path from the tree root);
#                                                      # GRPC adds the services' "dir/x.grpc.pb.h"
#
# Target names are the package directory with "/" replaced by "_"
# (runtime/http -> runtime_http), tests end in "_test"; a package's test
# program is <target>_tests.

function(zu_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SRCS})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
endfunction()

function(zu_program)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# Tests: every zu_test of a package directory is linked into one program,
# <package>_tests in tests/ (runtime/http -> tests/runtime_http_tests), so a
# change to a library relinks one program per package rather than one per
# test file. Each zu_test stays its own ctest entry, named NAME, with its own
# LABELS and TIMEOUT: it runs the package program restricted to the tests
# defined in its SRCS (cmake/zu_test_main.cc). NAME is also a build target
# that builds the package program, so `ninja NAME` and
# `add_dependencies(NAME other)` keep working; dependencies added to NAME
# are given to the package program as well.
#
# The test files of a package share one program: helpers they define must be
# static or in an unnamed namespace, and TEST names must differ between them.
add_library(zu_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/zu_test_main.cc)
target_include_directories(zu_test_main PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(zu_test_main PUBLIC GTest::gtest GTest::gmock runtime)

function(zu_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  file(RELATIVE_PATH pkg ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(pkg STREQUAL "")
    set(pkg zuinfra)
  endif()
  string(REPLACE "/" "_" prog "${pkg}_tests")

  get_property(names DIRECTORY PROPERTY ZU_TEST_NAMES)
  if(NOT names)
    set_property(DIRECTORY PROPERTY ZU_TEST_PROGRAM ${prog})
    cmake_language(DEFER CALL _zu_test_program)
  endif()

  set(files)
  foreach(s IN LISTS A_SRCS)
    get_filename_component(abs ${s} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    list(APPEND files ${rel})
    set_property(DIRECTORY APPEND PROPERTY ZU_TEST_SRCS ${abs})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY ZU_TEST_NAMES ${A_NAME})
  set_property(DIRECTORY APPEND PROPERTY ZU_TEST_FILES ${files})
  set_property(DIRECTORY APPEND PROPERTY ZU_TEST_DEPS ${A_DEPS})

  add_custom_target(${A_NAME})
  add_test(NAME ${A_NAME} COMMAND $<TARGET_FILE:${prog}>)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  list(JOIN files ":" files)
  set_property(DIRECTORY PROPERTY ZU_TEST_FILES_${A_NAME} ${files})
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "ZU_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZU_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(A_LABELS)
    set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# Deferred to the end of the package's CMakeLists.txt: makes the package's
# test program from what its zu_test calls collected.
function(_zu_test_program)
  get_property(prog DIRECTORY PROPERTY ZU_TEST_PROGRAM)
  get_property(names DIRECTORY PROPERTY ZU_TEST_NAMES)
  get_property(srcs DIRECTORY PROPERTY ZU_TEST_SRCS)
  get_property(files DIRECTORY PROPERTY ZU_TEST_FILES)
  get_property(deps DIRECTORY PROPERTY ZU_TEST_DEPS)
  list(REMOVE_DUPLICATES srcs)
  list(REMOVE_DUPLICATES files)
  list(REMOVE_DUPLICATES deps)
  add_executable(${prog} ${srcs})
  target_include_directories(${prog} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${prog} PRIVATE ${deps} zu_test_main)
  set_target_properties(${prog} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  list(JOIN files ":" files)
  foreach(n IN LISTS names)
    add_dependencies(${n} ${prog})
    get_target_property(extra ${n} MANUALLY_ADDED_DEPENDENCIES)
    list(REMOVE_ITEM extra ${prog})
    if(extra)
      add_dependencies(${prog} ${extra})
    endif()
    # Appended here, so an ENVIRONMENT the package sets for the test keeps them.
    get_property(own DIRECTORY PROPERTY ZU_TEST_FILES_${n})
    set_property(TEST ${n} APPEND PROPERTY ENVIRONMENT
      "ZU_TEST_FILES=${own}" "ZU_TEST_PROGRAM_FILES=${files}")
  endforeach()
endfunction()

function(zu_benchmark)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;SMOKE" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  if(A_SMOKE)
    # One run on a tiny size, from the source tree as a developer runs it,
    # so that the program keeps building and working; its figures mean nothing.
    if(A_SMOKE STREQUAL "NONE")
      set(A_SMOKE)
    endif()
    add_test(NAME ${A_NAME}_smoke COMMAND $<TARGET_FILE:${A_NAME}> ${A_SMOKE} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(${A_NAME}_smoke PROPERTIES LABELS benchmark TIMEOUT 120
      ENVIRONMENT "ZU_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZU_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()

# Texts built into a program (built-in page templates): each file becomes a
# generated header with the text as a std::string_view constant named by its
# path from the tree root, "/" and "." made "_". Rewritten when the file
# changes.
function(zu_embed)
  cmake_parse_arguments(A "" "NAME" "FILES" ${ARGN})
  set(outs)
  foreach(f IN LISTS A_FILES)
    get_filename_component(abs ${f} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(MAKE_C_IDENTIFIER ${rel} ident)
    set(out ${CMAKE_BINARY_DIR}/gen/${rel}.h)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DREL=${rel} -DIDENT=${ident} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
      DEPENDS ${abs} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake)
    list(APPEND outs ${out})
  endforeach()
  add_custom_target(${A_NAME}_texts DEPENDS ${outs})
  add_library(${A_NAME} INTERFACE)
  add_dependencies(${A_NAME} ${A_NAME}_texts)
  target_include_directories(${A_NAME} INTERFACE ${CMAKE_BINARY_DIR}/gen)
endfunction()

function(zu_proto_library)
  cmake_parse_arguments(A "GRPC" "NAME" "PROTOS;DEPS" ${ARGN})
  set(gen ${CMAKE_BINARY_DIR}/gen)
  set(srcs)
  foreach(p IN LISTS A_PROTOS)
    get_filename_component(abs ${p} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(outs ${gen}/${base}.pb.cc ${gen}/${base}.pb.h)
    set(grpc_args)
    if(A_GRPC)
      list(APPEND outs ${gen}/${base}.grpc.pb.cc ${gen}/${base}.grpc.pb.h)
      set(grpc_args --grpc_out=${gen} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
      list(APPEND srcs ${gen}/${base}.grpc.pb.cc)
    endif()
    add_custom_command(OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
      COMMAND ${Protobuf_PROTOC_EXECUTABLE} -I${CMAKE_SOURCE_DIR} --cpp_out=${gen} ${grpc_args} ${abs}
      DEPENDS ${abs} VERBATIM)
    list(APPEND srcs ${gen}/${base}.pb.cc)
  endforeach()
  add_library(${A_NAME} STATIC ${srcs})
  target_include_directories(${A_NAME} PUBLIC ${gen} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC protobuf::libprotobuf ${A_DEPS})
  if(A_GRPC)
    target_link_libraries(${A_NAME} PUBLIC PkgConfig::GRPCPP)
  endif()
endfunction()
