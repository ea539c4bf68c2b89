# Every option of the build, declared here once and checked against the others before any
# part of the build reads one. CMakePresets.json sets them per preset.

# ---- What is built ----
option(ECHO_TESTS "Build the test suite" ON)
option(ECHO_FUZZ "Build the libFuzzer targets in fuzz/ and test them on their seeds (needs clang++)" OFF)
option(ECHO_BENCH "Build the microbenchmarks in bench/ (needs Google Benchmark)" OFF)
option(ECHO_STATIC "Also build echo-server-static, the hardened Linux program linked fully static" OFF)

# ---- How it is compiled ----
option(ECHO_WERROR "Treat compiler warnings as errors" OFF)
option(ECHO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ECHO_HARDEN "Build with Debian's hardening flags" OFF)

# ---- The platform and where its parts are found ----
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(echo_default_platform linux)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(echo_default_platform windows)
else()
  set(echo_default_platform posix)
endif()
set(ECHO_PLATFORM ${echo_default_platform} CACHE STRING
    "Operating-system services: linux, posix (any POSIX system) or windows")
set_property(CACHE ECHO_PLATFORM PROPERTY STRINGS linux posix windows)
unset(echo_default_platform)
# Asio is header-only. A cross compiler that does not search the build machine's headers
# is given this directory, from which the build links Asio's headers alone, so nothing
# else of the build machine's can be picked up by mistake.
set(ECHO_ASIO_DIR "" CACHE PATH "Directory with asio.hpp and asio/, for a compiler that does not search it")
# Or an Asio release's tarball (a header tree that unpacks to asio/include), unpacked into
# the build directory and built against (third_party/asio holds the newest release).
set(ECHO_ASIO_ARCHIVE "" CACHE FILEPATH "An Asio release's .tar.gz to build against, when ECHO_ASIO_DIR is not set")
if(ECHO_ASIO_ARCHIVE AND NOT ECHO_ASIO_DIR)
  set(echo_asio_unpacked ${CMAKE_BINARY_DIR}/asio-archive)
  if(NOT EXISTS ${echo_asio_unpacked}/asio/include/asio.hpp)
    file(ARCHIVE_EXTRACT INPUT ${ECHO_ASIO_ARCHIVE} DESTINATION ${echo_asio_unpacked})
  endif()
  if(NOT EXISTS ${echo_asio_unpacked}/asio/include/asio.hpp)
    message(FATAL_ERROR "ECHO_ASIO_ARCHIVE: ${ECHO_ASIO_ARCHIVE} holds no asio/include/asio.hpp")
  endif()
  set(ECHO_ASIO_DIR ${echo_asio_unpacked}/asio/include)
  unset(echo_asio_unpacked)
endif()
# GoogleTest as the system has it, or built with the tests from its sources with the
# build's own compiler, for a target whose compiler or C++ library the system's copy was
# not built with (Windows, libc++).
set(ECHO_GTEST_SOURCE_DIR "" CACHE PATH "GoogleTest's sources, built with the tests instead of the installed copy")

# The event loop's backend: the loop's own epoll on Linux, Asio's public API elsewhere.
if(ECHO_PLATFORM STREQUAL "linux")
  set(echo_default_loop epoll)
else()
  set(echo_default_loop asio)
endif()
set(ECHO_LOOP ${echo_default_loop} CACHE STRING
    "Event loop backend: epoll (Linux, the fast path) or asio (Asio's public API, any system)")
set_property(CACHE ECHO_LOOP PROPERTY STRINGS epoll asio)
unset(echo_default_loop)

# ---- Combinations the build cannot make ----
if(NOT ECHO_LOOP MATCHES "^(epoll|asio)$")
  message(FATAL_ERROR "ECHO_LOOP must be epoll or asio, not '${ECHO_LOOP}'")
endif()
if(ECHO_LOOP STREQUAL "epoll" AND NOT ECHO_PLATFORM STREQUAL "linux")
  message(FATAL_ERROR "ECHO_LOOP=epoll needs ECHO_PLATFORM=linux: name ECHO_LOOP=asio for ${ECHO_PLATFORM}")
endif()
if(NOT ECHO_PLATFORM MATCHES "^(linux|posix|windows)$")
  message(FATAL_ERROR "ECHO_PLATFORM must be linux, posix or windows, not '${ECHO_PLATFORM}'")
endif()
if(ECHO_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ECHO_FUZZ needs clang++ for libFuzzer (the fuzz preset sets it)")
endif()
# ASan intercepts the same libc calls that _FORTIFY_SOURCE replaces.
if(ECHO_HARDEN AND ECHO_SANITIZE)
  message(FATAL_ERROR "ECHO_HARDEN and ECHO_SANITIZE cannot be combined")
endif()
if(ECHO_STATIC AND NOT (ECHO_HARDEN AND CMAKE_SYSTEM_NAME STREQUAL "Linux"))
  message(FATAL_ERROR "ECHO_STATIC is a form of the hardened Linux build: it needs ECHO_HARDEN on a Linux target")
endif()
