# Installation layout and the Debian package.
#
#   cmake --install build/release --prefix /some/where
#   cpack --config build/release/CPackConfig.cmake -B build/release/package
#
# scripts/package.sh runs the whole chain and prints the path of the .deb.

include(GNUInstallDirs)

# Directories created by the install step are world-readable whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

install(TARGETS echo-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page is kept as roff source and installed gzip-compressed.
# -n leaves the name and time stamp out of the gzip header, so the file is
# the same from build to build.
find_program(ECHO_GZIP gzip REQUIRED)
set(ECHO_MANPAGE_SOURCE ${PROJECT_SOURCE_DIR}/packaging/echo-server.1)
set(ECHO_MANPAGE_GZ ${PROJECT_BINARY_DIR}/packaging/echo-server.1.gz)
add_custom_command(
  OUTPUT ${ECHO_MANPAGE_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND ${ECHO_GZIP} -9 -n -c ${ECHO_MANPAGE_SOURCE} > ${ECHO_MANPAGE_GZ}
  DEPENDS ${ECHO_MANPAGE_SOURCE}
  COMMENT "Compressing manual page echo-server.1"
  VERBATIM)
add_custom_target(echo-server-manpage ALL DEPENDS ${ECHO_MANPAGE_GZ})

install(FILES ${ECHO_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- CPack: Debian package ------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME echo-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarrow-Glen Development")
set(CPACK_PACKAGE_CONTACT "Tarrow-Glen Development <dev@tarrow-glen.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP echo server for local development")
set(CPACK_PACKAGE_DESCRIPTION
    "A small console program that listens on 127.0.0.1 and answers every HTTP/1.x
request with a one-line JSON document describing what arrived: method, target,
decoded path, headers, query, body and client address. Every routed reply
carries fully permissive CORS headers, so browser-based API clients can call
it from any origin. The port comes from the PORT environment variable
(default 9922).")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME echo-server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tarrow-Glen Development <dev@tarrow-glen.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: is computed from the binary's shared libraries by dpkg-shlibdeps (dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
