# Refuses the includes that the include roots cannot stop, in the sources under one folder.
#
#   cmake -DDIR=<folder> [-DNO_ASIO=ON] -P check_includes.cmake
#
# A ".." in an include path steps out of the folder it starts from: "../json/escape.hpp"
# from the including file's own folder, or "protocol/../json/escape.hpp" through a layer's
# include root, reaches a layer the compiler would otherwise not find. With NO_ASIO, any
# Asio header is refused too: a few of them (asio/coroutine.hpp) do not start from
# asio/detail/config.hpp, so the protocol layer's stop on that file does not see them.
# Fails with one line for each include refused.
if(NOT IS_DIRECTORY "${DIR}")
  message(FATAL_ERROR "check_includes: no folder '${DIR}'")
endif()
file(GLOB_RECURSE sources LIST_DIRECTORIES false "${DIR}/*.cpp" "${DIR}/*.hpp" "${DIR}/*.h")
if(NOT sources)
  message(FATAL_ERROR "check_includes: no C++ sources under '${DIR}'")
endif()

set(refused "")
foreach(source IN LISTS sources)
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "[<\"]([^>\"]*)[>\"]" ignored "${line}")
    set(path "${CMAKE_MATCH_1}")
    if(path MATCHES "(^|/)\\.\\.(/|$)")
      string(APPEND refused "\n  ${source}: ${line}  (a \"..\" in an include path)")
    endif()
    if(NO_ASIO AND path MATCHES "^asio([/.]|$)")
      string(APPEND refused "\n  ${source}: ${line}  (Asio outside the os layer)")
    endif()
  endforeach()
endforeach()
if(refused)
  message(FATAL_ERROR "check_includes: includes refused:${refused}")
endif()
