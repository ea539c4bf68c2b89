# Run by CPack for a cross-built Debian package: sets Depends: to what
# dpkg-shlibdeps finds for the binary among the cross toolchain's libraries.
# Their shlibs files name the target's packages with an architecture qualifier
# (libc6:arm64), which a package of that same architecture leaves out.
# Expects ECHO_CROSS_LIBRARY_DIR, ECHO_PACKAGED_BINARY and ECHO_SHLIBDEPS_WORK_DIR.
if(CPACK_GENERATOR STREQUAL "DEB")
  # dpkg-shlibdeps reads the package's architecture from a debian/control file.
  file(WRITE ${ECHO_SHLIBDEPS_WORK_DIR}/debian/control
       "Source: ${CPACK_PACKAGE_NAME}\n\nPackage: ${CPACK_PACKAGE_NAME}\nArchitecture: ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}\n")
  execute_process(
    COMMAND dpkg-shlibdeps -O -l${ECHO_CROSS_LIBRARY_DIR} ${ECHO_PACKAGED_BINARY}
    WORKING_DIRECTORY ${ECHO_SHLIBDEPS_WORK_DIR}
    OUTPUT_VARIABLE shlibdeps_out
    ERROR_VARIABLE shlibdeps_err
    RESULT_VARIABLE shlibdeps_rc)
  if(NOT shlibdeps_rc EQUAL 0 OR NOT shlibdeps_out MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps found no dependencies of ${ECHO_PACKAGED_BINARY}: ${shlibdeps_err}")
  endif()
  string(REPLACE ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}" "" CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
