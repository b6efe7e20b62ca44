# Cross-build for Windows x86-64 with MinGW-w64 (the -posix variant, for std::mutex and std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER   /usr/bin/x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER  /usr/bin/x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# -O0 overflows the object format on Beast-heavy files. Line tables only: enough for a
# backtrace, and about a quarter less to compile and link than full debug information.
set(CMAKE_CXX_FLAGS_DEBUG "-Og -g1" CACHE STRING "flags of a Debug build")
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env;WINEDEBUG=-all;DISPLAY=;WINEDLLOVERRIDES=mscoree,mshtml,winedbg.exe=d;/usr/bin/wine)
