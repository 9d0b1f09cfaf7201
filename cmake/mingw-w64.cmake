# Cross-compiles for Windows x86-64 with Debian's mingw-w64 (the POSIX-threads compilers: the C++
# library's std::thread and std::mutex need winpthreads). The libraries come from
# scripts/mingw-deps.sh, which builds them from Debian's source packages; its prefixes are passed
# as SORVANE_MINGW_PREFIXES (a CMake list) and are the only place libraries and pkg-config files
# are looked up, so nothing of the Linux system is linked by mistake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-ar)
set(CMAKE_RANLIB ${_triple}-ranlib)

# Forwarded into try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SORVANE_MINGW_PREFIXES)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${SORVANE_MINGW_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH ${SORVANE_MINGW_PREFIXES})

set(_pc)
foreach(p ${SORVANE_MINGW_PREFIXES})
  list(APPEND _pc ${p}/lib/pkgconfig ${p}/share/pkgconfig)
endforeach()
string(REPLACE ";" ":" _pc "${_pc}")
set(ENV{PKG_CONFIG_LIBDIR} "${_pc}")
set(ENV{PKG_CONFIG_PATH} "")
# Every library is static: their private dependencies (Windows system libraries) are linked too.
set(PKG_CONFIG_ARGN --static)

# Executables carry their C and C++ runtime and winpthreads, so they run under Wine with no DLL
# beside them. Large files: off_t is 64 bits on this target only when asked.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D__USE_MINGW_ANSI_STDIO=1")

# Test binaries run under Wine (gtest_discover_tests and CTest use this).
find_program(SORVANE_WINE NAMES wine64 wine)
if(SORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SORVANE_WINE})
endif()
