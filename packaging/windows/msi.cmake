# The `msi` target of a Windows cross build: velora-helper-<version>-x64.msi
# in the build folder, made by wixl and msibuild (Debian packages wixl and
# msitools) from the stripped programs. ./scripts/package copies it to dist/.
find_program(VELORA_WIXL wixl)
find_program(VELORA_MSIBUILD msibuild)
if(NOT VELORA_WIXL OR NOT VELORA_MSIBUILD)
  message(STATUS "wixl or msibuild not found: no msi target")
  return()
endif()

set(VELORA_MSI ${CMAKE_BINARY_DIR}/velora-helper-${PROJECT_VERSION}-x64.msi)
file(GLOB_RECURSE guides CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*)
set(msi_inputs
    ${CMAKE_CURRENT_SOURCE_DIR}/windows/velora-helper.wxs
    ${CMAKE_CURRENT_SOURCE_DIR}/windows/build_msi.cmake
    ${CMAKE_CURRENT_SOURCE_DIR}/windows/msi_summary.py
    ${CMAKE_CURRENT_SOURCE_DIR}/windows/sign.sh
    ${CMAKE_CURRENT_SOURCE_DIR}/config.json
    ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    ${guides}
    ${PROJECT_SOURCE_DIR}/LICENSE
    ${PROJECT_SOURCE_DIR}/src/app/icons/reader_card.ico)
add_custom_command(
  OUTPUT ${VELORA_MSI}
  COMMAND ${CMAKE_COMMAND}
          -DOUT=${VELORA_MSI}
          -DSTAGE=${CMAKE_CURRENT_BINARY_DIR}/msi-stage
          -DVERSION=${PROJECT_VERSION}
          -DWIXL=${VELORA_WIXL}
          -DMSIBUILD=${VELORA_MSIBUILD}
          -DPYTHON=${VELORA_PYTHON3}
          -DSTRIP=${CMAKE_STRIP}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DHELPER=$<TARGET_FILE:velora-helper>
          -DKEYS=$<TARGET_FILE:velora-keys>
          -DCALL=$<TARGET_FILE:velora-call>
          -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/build_msi.cmake
  DEPENDS velora-helper velora-keys velora-call ${msi_inputs}
  COMMENT "Building the Windows installer"
  VERBATIM)
add_custom_target(msi DEPENDS ${VELORA_MSI})
