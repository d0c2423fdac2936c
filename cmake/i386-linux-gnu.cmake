# Static 32-bit x86 Linux programs of the portable core, run under qemu-i386:
# size_t and long are 4 bytes here as on 32-bit Windows, so the core's sizes
# and offsets are tested at 32 bits on a 64-bit machine.
#   cmake -S . -B build-i386 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake \
#         -DRIDOVER_CORE_ONLY=ON -DRIDOVER_WINDOWS_DEPS=<i386-linux-gnu prefix from scripts/windows-deps.sh>
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# 64-bit file offsets and times, as the agent needs on every platform.
set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# Static: a dynamically linked threaded program hangs under qemu-i386.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static")

if(NOT RIDOVER_WINDOWS_DEPS AND DEFINED ENV{RIDOVER_WINDOWS_DEPS})
  set(RIDOVER_WINDOWS_DEPS $ENV{RIDOVER_WINDOWS_DEPS})
endif()
if(NOT RIDOVER_WINDOWS_DEPS)
  message(FATAL_ERROR "Set RIDOVER_WINDOWS_DEPS to the i386-linux-gnu prefix that scripts/windows-deps.sh prints")
endif()
set(ENV{RIDOVER_WINDOWS_DEPS} ${RIDOVER_WINDOWS_DEPS})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RIDOVER_WINDOWS_DEPS)
# Libraries and packages from the prefix only: the machine's own are 64-bit.
set(CMAKE_FIND_ROOT_PATH ${RIDOVER_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${RIDOVER_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(RIDOVER_QEMU_I386 NAMES qemu-i386-static qemu-i386)
if(RIDOVER_QEMU_I386)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RIDOVER_QEMU_I386})
endif()
