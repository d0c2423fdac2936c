# Gives a Windows executable the agent's application manifest (the systems it
# supports, run as the caller). Included by each executable's CMakeLists.
function(ridover_windows_manifest target)
  if(NOT WIN32)
    return()
  endif()
  enable_language(RC)
  set(RIDOVER_MANIFEST ${PROJECT_SOURCE_DIR}/src/standalone/windows.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/src/standalone/windows.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS ${RIDOVER_MANIFEST})
endfunction()
