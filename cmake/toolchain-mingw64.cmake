# Cross toolchain for 64-bit Windows: Debian's mingw-w64 g++ 12 with the posix thread model
# (std::thread and std::jthread need it). HUSHWAVE_WIN_DEPS is the prefix holding the static
# dependencies that scripts/build-windows.sh builds; test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(HUSHWAVE_WIN_DEPS "$ENV{HUSHWAVE_WIN_DEPS}" CACHE PATH "prefix of the cross-built static dependencies")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HUSHWAVE_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${HUSHWAVE_WIN_DEPS})
set(CMAKE_PREFIX_PATH ${HUSHWAVE_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the cross prefix, never at the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${HUSHWAVE_WIN_DEPS}/lib/pkgconfig:${HUSHWAVE_WIN_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# try_run, CTest and test discovery start the programs through Wine.
find_program(HUSHWAVE_WINE NAMES wine)
if(HUSHWAVE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${HUSHWAVE_WINE})
endif()

# One self-contained .exe: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
