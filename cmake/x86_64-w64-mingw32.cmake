# The same sources for 64-bit Windows: the product for 64-bit Windows (a
# release build) and the build whose test programs run under wine64.
set(RIDOVER_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
# Test programs with many templates exceed the default object format's
# section limit.
set(CMAKE_C_FLAGS_INIT "${RIDOVER_MINGW_WINVER}")
set(CMAKE_CXX_FLAGS_INIT "${RIDOVER_MINGW_CXX_FLAGS} -Wa,-mbig-obj")
find_program(RIDOVER_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(RIDOVER_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RIDOVER_WINE64})
endif()
