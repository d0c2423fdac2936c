# The product: a 32-bit x86 Windows console executable.
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake \
#         -DRIDOVER_WINDOWS_DEPS=<prefix from scripts/windows-deps.sh>
set(RIDOVER_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# MinGW's 32-bit C runtime headers make time_t 32 bits unless asked for the
# 64-bit one (then time, localtime and friends map to their *64 forms):
# dates after 2038 need it. scripts/windows-deps.sh builds every i686
# library with the same define, so theirs agrees with ours.
#
# The crash report's stack dump (RtlCaptureStackBackTrace) follows the chain
# of frame pointers on x86, which an optimized build leaves out: keep them.
set(CMAKE_C_FLAGS_INIT "${RIDOVER_MINGW_WINVER} -D__MINGW_USE_VC2005_COMPAT -fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_INIT "${RIDOVER_MINGW_CXX_FLAGS} -D__MINGW_USE_VC2005_COMPAT -fno-omit-frame-pointer")

# A 32-bit process gets 2 GiB of address space unless it says it copes with
# more: 4 GiB on 64-bit Windows, 3 GiB where 32-bit Windows is set up for it.
# Each client holds several blocks of up to 16 MiB at once.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT} -Wl,--large-address-aware")
