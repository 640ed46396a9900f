# Cross-compiles for Windows x86-64 with mingw-w64 g++ 12 and runs the results under Wine.
# The posix thread model is the one whose libstdc++ has std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries built for this target by scripts/setup-windows (RE2) live in /opt/zarvelo-mingw;
# looking only there and in the mingw sysroot keeps the host's Linux libraries out.
set(CMAKE_FIND_ROOT_PATH /opt/zarvelo-mingw /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A self-contained .exe: no libgcc, libstdc++ or winpthread DLL to ship beside it or to
# put on Wine's path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# CTest (and add_test / gtest_discover_tests) start the test programs through Wine.
# Headless and quiet: no display, and no Wine debug messages mixed into the output that
# tests read. Give -DCMAKE_CROSSCOMPILING_EMULATOR=... to run them differently.
# On Debian 12 the "wine" command runs 64-bit programs (it starts /usr/lib/wine/wine64
# when wine32 is absent); the wine64 package puts no "wine64" on PATH.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ZARVELO_WINE NAMES wine REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR env -u DISPLAY WINEDEBUG=-all ${ZARVELO_WINE})
endif()
