# Installation layout and the packages: a Debian package for Linux (amd64 from
# the release preset, arm64 from linux-arm64), from the same builds a tarball of
# the fully static Linux program (echo-server-static, built with ECHO_STATIC) and
# a ZIP for Windows (windows-x64).
#
#   cmake --install build/release --prefix /some/where
#   cpack --config build/release/CPackConfig.cmake -B build/release/package
#   cpack --config build/release/CPackTarballConfig.cmake -B build/release/package
#
# scripts/package.sh runs the whole chain and prints the paths of the packages.

set(CPACK_PACKAGE_NAME echo-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarrow-Glen Development")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # One folder with the program and the two texts; nothing to install around it.
  install(TARGETS echo-server RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)

# Directories created by the install step are world-readable whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(ECHO_MAINTAINER "Tarrow-Glen Development <dev@tarrow-glen.invalid>")

# echo_install_program(TARGET DIR [install options]): installs TARGET's program
# into DIR. A stripped install (CPack strips) also drops the compiler's version
# notes, as Debian's own packaging tools do.
function(echo_install_program target dir)
  install(TARGETS ${target} RUNTIME DESTINATION ${dir} ${ARGN})
  if(CMAKE_STRIP)
    install(
      CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/$<TARGET_FILE_NAME:${target}>\"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()"
      ${ARGN})
  endif()
endfunction()

# The .deb installs into the system's layout.
echo_install_program(echo-server ${CMAKE_INSTALL_BINDIR})

# ---- Release date ------------------------------------------------------------------
# The manual page and the changelog carry the date of the release they describe:
# SOURCE_DATE_EPOCH when set (the reproducible-builds convention), else the time
# of the commit being built, else now. The same source gives the same bytes.
set(ECHO_RELEASE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(ECHO_RELEASE_EPOCH STREQUAL "")
  find_program(ECHO_GIT git)
  if(ECHO_GIT)
    execute_process(
      COMMAND ${ECHO_GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE ECHO_RELEASE_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  endif()
endif()
if(NOT ECHO_RELEASE_EPOCH MATCHES "^[0-9]+$")
  string(TIMESTAMP ECHO_RELEASE_EPOCH "%s" UTC)
endif()
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
set(_echo_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${ECHO_RELEASE_EPOCH})
string(TIMESTAMP ECHO_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP ECHO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_echo_saved_epoch}")

# ---- Documentation -----------------------------------------------------------------
# The manual page and the Debian changelog are filled in from the project version
# and the release date, then gzip-compressed. -n leaves the name and time stamp
# out of the gzip header, so the files are the same from build to build.
find_program(ECHO_GZIP gzip REQUIRED)
set(ECHO_DOC_DIR ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/echo-server.1.in ${ECHO_DOC_DIR}/echo-server.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${ECHO_DOC_DIR}/changelog @ONLY)
foreach(doc echo-server.1 changelog)
  add_custom_command(
    OUTPUT ${ECHO_DOC_DIR}/${doc}.gz
    COMMAND ${ECHO_GZIP} -9 -n -c ${ECHO_DOC_DIR}/${doc} > ${ECHO_DOC_DIR}/${doc}.gz
    DEPENDS ${ECHO_DOC_DIR}/${doc}
    COMMENT "Compressing ${doc}"
    VERBATIM)
endforeach()
add_custom_target(echo-server-docs ALL DEPENDS ${ECHO_DOC_DIR}/echo-server.1.gz ${ECHO_DOC_DIR}/changelog.gz)

# ---- The static program's files ----------------------------------------------------
# The tarball's folder, unpacked and run from wherever the user puts it: the
# program, the manual page as the .deb has it, the README and the licence. They
# form the component "static", which a plain install (and so the .deb) leaves out.
if(TARGET echo-server-static)
  echo_install_program(echo-server-static . COMPONENT static EXCLUDE_FROM_ALL)
  install(FILES ${ECHO_DOC_DIR}/echo-server.1.gz ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION . COMPONENT static EXCLUDE_FROM_ALL)
endif()

install(FILES ${ECHO_DOC_DIR}/echo-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ECHO_DOC_DIR}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- CPack: Debian package ------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "${ECHO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP echo server for local development")
set(CPACK_PACKAGE_DESCRIPTION
    "A small console program that listens on 127.0.0.1 and answers every HTTP/1.x
request with a one-line JSON document describing what arrived: method, target,
decoded path, headers, query, body and client address. Every routed reply
carries fully permissive CORS headers, so browser-based API clients can call
it from any origin. The port comes from the PORT environment variable
(default 9922).")

set(CPACK_DEBIAN_PACKAGE_NAME echo-server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ECHO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(NOT CMAKE_CROSSCOMPILING)
  # Depends: is computed from the binary's shared libraries by dpkg-shlibdeps (dpkg-dev).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # A cross build's package is for the target's architecture, which dpkg names
  # after the compiler's GNU triplet (aarch64-linux-gnu: arm64).
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE ECHO_TARGET_TRIPLET OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  find_program(ECHO_DPKG_ARCHITECTURE dpkg-architecture REQUIRED)
  execute_process(COMMAND ${ECHO_DPKG_ARCHITECTURE} -t ${ECHO_TARGET_TRIPLET} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  # Its Depends: come from dpkg-shlibdeps as well, run when the package is made
  # (cmake/deb-cross-depends.cmake): the target's libraries are the cross
  # toolchain's, which the native package database knows as libc6-arm64-cross
  # and the like.
  set(ECHO_CROSS_LIBRARY_DIR /usr/${ECHO_TARGET_TRIPLET}/lib)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/deb-cross-depends.cmake CONTENT
"set(ECHO_CROSS_LIBRARY_DIR \"${ECHO_CROSS_LIBRARY_DIR}\")
set(ECHO_PACKAGED_BINARY \"$<TARGET_FILE:echo-server>\")
set(ECHO_SHLIBDEPS_WORK_DIR \"${PROJECT_BINARY_DIR}/shlibdeps\")
include(\"${PROJECT_SOURCE_DIR}/cmake/deb-cross-depends.cmake\")
")
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/deb-cross-depends.cmake)
endif()

include(CPack)

# ---- CPack: tarball of the static program -------------------------------------------
# A second configuration beside the .deb's, holding the "static" component alone:
# echo-server-<version>-linux-<machine>.tar.gz with one folder of that name. The
# machine is the compiler's target (x86_64, aarch64), the name uname -m gives on
# the systems it runs on.
if(TARGET echo-server-static)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE ECHO_TARGET_TRIPLET OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "-.*" "" ECHO_TARGET_MACHINE "${ECHO_TARGET_TRIPLET}")
  set(ECHO_TARBALL_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-linux-${ECHO_TARGET_MACHINE})
  file(WRITE ${PROJECT_BINARY_DIR}/CPackTarballConfig.cmake
"include(\"${PROJECT_BINARY_DIR}/CPackConfig.cmake\")
set(CPACK_GENERATOR TGZ)
set(CPACK_INSTALL_CMAKE_PROJECTS \"${PROJECT_BINARY_DIR};${PROJECT_NAME};static;/\")
set(CPACK_SYSTEM_NAME linux-${ECHO_TARGET_MACHINE})
set(CPACK_TOPLEVEL_TAG linux-${ECHO_TARGET_MACHINE})
set(CPACK_PACKAGE_FILE_NAME ${ECHO_TARBALL_NAME})
")
endif()
