# The target graph, written at configure time for scripts/check-includes.
#
#   zu_write_target_graph(FILE path)
#
# Call it at the end of the top-level CMakeLists.txt (deferred, so targets
# that packages make in deferred calls are in it). It writes one line per
# target of the tree, fields separated by tabs:
#
#   target  <name>  <type>  <source dir, relative>  <sources>  <link libs>  <interface link libs>
#
# lists joined with ";" and sources as absolute paths; the first lines name
# the tree ("source <dir>") and the directory of the generated code
# ("gen <dir>"). Imported targets (the libraries from the system) are not in
# it; link entries naming them are kept as written.

function(_zu_collect_targets dir out)
  get_property(ts DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subs)
    _zu_collect_targets(${s} more)
    list(APPEND ts ${more})
  endforeach()
  set(${out} ${ts} PARENT_SCOPE)
endfunction()

function(zu_write_target_graph)
  cmake_parse_arguments(A "" "FILE" "" ${ARGN})
  _zu_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(text "source\t${CMAKE_SOURCE_DIR}\ngen\t${CMAKE_BINARY_DIR}/gen\n")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sdir ${t} SOURCE_DIR)
    file(RELATIVE_PATH rdir ${CMAKE_SOURCE_DIR} ${sdir})
    set(srcs)
    get_target_property(raw ${t} SOURCES)
    if(raw)
      foreach(s IN LISTS raw)
        if(NOT IS_ABSOLUTE ${s})
          set(s ${sdir}/${s})
        endif()
        list(APPEND srcs ${s})
      endforeach()
    endif()
    set(link)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(link ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ilink ${t} INTERFACE_LINK_LIBRARIES)
    foreach(v srcs link ilink)
      if("${${v}}" MATCHES "-NOTFOUND$")
        set(${v} "")
      endif()
    endforeach()
    string(APPEND text "target\t${t}\t${type}\t${rdir}\t${srcs}\t${link}\t${ilink}\n")
  endforeach()
  file(WRITE ${A_FILE} "${text}")
endfunction()
