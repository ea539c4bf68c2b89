# The generic POSIX build, made on Linux with the compiler family macOS uses:
# clang with LLVM's C++ library (libc++) instead of GCC's.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)
set(CMAKE_EXE_LINKER_FLAGS_INIT -stdlib=libc++)
