# velora_version_resource(TARGET DESCRIPTION): on Windows, gives an executable
# the product's version resource (the installer and Explorer read it); does
# nothing elsewhere.
function(velora_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(VR_NAME ${target})
  set(VR_DESCRIPTION "${description}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
endfunction()
