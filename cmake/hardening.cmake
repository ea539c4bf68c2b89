# Debian's hardening flags for the programs built here, as dpkg-buildflags gives
# them with hardening=+all: fortified libc calls, stack protector, format-string
# checks, read-only relocations bound at start-up, and a position-independent
# executable, with ECHO_HARDEN (cmake/options.cmake); the release preset turns it on.
#
# The last two are ELF's. A Windows program (mingw-w64) is relocatable and has
# a non-executable stack through its linker's defaults (ASLR with high entropy,
# DEP); there the stack protector is also named when linking, which brings in
# its runtime. A macOS program is position-independent by default, and its
# linker knows no -z options.
#
# Included after the targets are defined, so it adds the flags to every target
# the build defines rather than to directories that come later. The build has
# executables and static libraries only; a shared library would need -fPIC
# instead of -fPIE.
#
# A program marked ECHO_STATIC_PIE (echo-server-static, built with ECHO_STATIC)
# is linked fully static and still position-independent (-static-pie, which
# needs glibc's rcrt1.o) from the same objects: no interpreter and no shared
# library, so it runs on any Linux kernel of its architecture, whatever C
# library the system has, if any. Static glibc warns at link time that
# getservbyname_r would need its own NSS modules; its built-in "files" lookup
# reads /etc/services without them.
if(ECHO_HARDEN)
  set(ECHO_HARDEN_COMPILE_OPTIONS
      -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security)
  if(WIN32)
    set(ECHO_HARDEN_LINK_OPTIONS -fstack-protector-strong)
  elseif(APPLE)
    set(ECHO_HARDEN_LINK_OPTIONS)
  else()
    list(APPEND ECHO_HARDEN_COMPILE_OPTIONS -fPIE)
    set(ECHO_HARDEN_LINK_OPTIONS -pie -Wl,-z,relro -Wl,-z,now)
    set(ECHO_HARDEN_STATIC_LINK_OPTIONS -static-pie -Wl,-z,relro -Wl,-z,now)
  endif()

  # echo_harden_targets(DIR): adds the flags to the targets of DIR and of the
  # directories below it.
  function(echo_harden_targets dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
        target_compile_options(${target} PRIVATE ${ECHO_HARDEN_COMPILE_OPTIONS})
      endif()
      if(type STREQUAL EXECUTABLE)
        get_target_property(static_pie ${target} ECHO_STATIC_PIE)
        if(static_pie)
          target_link_options(${target} PRIVATE ${ECHO_HARDEN_STATIC_LINK_OPTIONS})
        else()
          target_link_options(${target} PRIVATE ${ECHO_HARDEN_LINK_OPTIONS})
        endif()
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
      echo_harden_targets(${subdir})
    endforeach()
  endfunction()

  echo_harden_targets(${PROJECT_SOURCE_DIR})
endif()
