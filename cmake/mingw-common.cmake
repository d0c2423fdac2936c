# Shared by the two MinGW-w64 toolchain files. Expects RIDOVER_MINGW_TRIPLE.
#
# The libraries come from the prefix that scripts/windows-deps.sh builds:
# pass it as -DRIDOVER_WINDOWS_DEPS=<folder> or in the environment variable
# of the same name. Nothing is looked up in the build machine's own folders
# except programs (protoc, pkg-config).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${RIDOVER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RIDOVER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RIDOVER_MINGW_TRIPLE}-windres)

# Every std::stop_callback waits on a semaphore when its callback runs on
# another thread. GCC 12's libstdc++ builds that semaphore on its own atomic
# wait, which on Windows (no futex) can miss the wake-up: a task stopped in
# the middle of a sleep then never ends. Its POSIX-semaphore form
# (winpthreads) has no such fault. Header-only code compiled throughout with
# the same choice, so the two forms never meet.
# The lowest Windows the agent supports is Windows 7 / Server 2008 R2: the
# system headers then hide every later call, so using one fails the build
# instead of the program's start on that system.
set(RIDOVER_MINGW_WINVER "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(RIDOVER_MINGW_CXX_FLAGS "-D_GLIBCXX_USE_POSIX_SEMAPHORE=1 ${RIDOVER_MINGW_WINVER}")

if(NOT RIDOVER_WINDOWS_DEPS AND DEFINED ENV{RIDOVER_WINDOWS_DEPS})
  set(RIDOVER_WINDOWS_DEPS $ENV{RIDOVER_WINDOWS_DEPS})
endif()
if(NOT RIDOVER_WINDOWS_DEPS)
  message(FATAL_ERROR "Set RIDOVER_WINDOWS_DEPS to the ${RIDOVER_MINGW_TRIPLE} prefix that scripts/windows-deps.sh prints")
endif()
# try_compile projects see the toolchain file again, without the cache.
set(ENV{RIDOVER_WINDOWS_DEPS} ${RIDOVER_WINDOWS_DEPS})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RIDOVER_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${RIDOVER_MINGW_TRIPLE} ${RIDOVER_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} ${RIDOVER_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(OPENSSL_ROOT_DIR ${RIDOVER_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
# The schema compiler runs on the build machine; its version matches the
# cross-built runtime (both from Debian's protobuf).
set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc)

# One self-contained executable: no MinGW runtime DLL beside it.
# GCC 12's libstdc++ for MinGW defines std::type_info::operator== out of line
# in libstdc++.a, while its C++23 header makes the same operator an inline
# constexpr one: a static link sees both. They are the same comparison, so
# the linker may keep either (fixed in later GCC releases).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
