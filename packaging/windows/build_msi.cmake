# Builds the installer from velora-helper.wxs (run by the `msi` target):
#   cmake -DOUT=… -DSTAGE=… -DVERSION=… -DWIXL=… -DMSIBUILD=… -DSTRIP=… -DSOURCE_DIR=…
#         -DHELPER=… -DKEYS=… -DCALL=… -P build_msi.cmake
# wixl takes sources relative to its working folder, so the files are staged
# first under the names the .wxs uses.
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
foreach(exe HELPER KEYS CALL)
  get_filename_component(name ${${exe}} NAME)
  file(COPY_FILE ${${exe}} ${STAGE}/${name})
  if(STRIP)
    execute_process(COMMAND ${STRIP} ${STAGE}/${name} COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
file(COPY_FILE ${SOURCE_DIR}/README.md ${STAGE}/README.md)
file(COPY_FILE ${SOURCE_DIR}/LICENSE ${STAGE}/LICENSE.txt)
file(COPY_FILE ${SOURCE_DIR}/src/app/icons/reader_card.ico ${STAGE}/velora-helper.ico)
# One config.json per log level: the LOGLEVEL property picks one (below).
file(WRITE ${STAGE}/config-info.json "{\"log_level\": \"info\"}\n")
file(WRITE ${STAGE}/config-debug.json "{\"log_level\": \"debug\"}\n")

set(tmp ${STAGE}/velora-helper.msi)
execute_process(COMMAND ${WIXL} -a x64 -D Version=${VERSION} -o ${tmp} ${SOURCE_DIR}/packaging/windows/velora-helper.wxs
                WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)

# What wixl cannot say, set in the standard tables:
set(queries
    # config.json: installed with the level LOGLEVEL names when there is
    # none yet (never overwritten, so an upgrade keeps the configuration),
    # and kept at uninstall (permanent). 400 = 64-bit + permanent + never
    # overwrite.
    "UPDATE Component SET Condition = 'NOT LOGLEVEL~=\"debug\"', Attributes = 400 WHERE Component = 'ConfigInfo'"
    "UPDATE Component SET Condition = 'LOGLEVEL~=\"debug\"', Attributes = 400 WHERE Component = 'ConfigDebug'"
    # A package of the same version replaces the installed one too
    # (VersionMaxInclusive), so a rebuild never installs beside it.
    "DELETE FROM Upgrade WHERE ActionProperty = 'WIX_UPGRADE_DETECTED'"
    "INSERT INTO Upgrade (UpgradeCode, VersionMax, Attributes, ActionProperty) VALUES ('{87B98962-3EDB-4482-9E36-8BA145DCDD70}', '${VERSION}', 513, 'WIX_UPGRADE_DETECTED')"
    # The public properties reach the part of the install that runs with
    # the system's rights also when a user without them starts it.
    # (a "|" here is a ";" in the table: a ";" would split this list)
    "UPDATE Property SET Value = 'WIX_DOWNGRADE_DETECTED|WIX_UPGRADE_DETECTED|KEYSHARESFILE|LOGLEVEL|PORT|ALLOWEDORIGINS' WHERE Property = 'SecureCustomProperties'"
    # The programs' version, as their version resources give it: Windows
    # Installer then replaces them by version rather than by date.
    "UPDATE File SET Version = '${VERSION}.0' WHERE File = 'HelperExe' OR File = 'ServiceExe' OR File = 'KeysExe' OR File = 'CallExe'"
    "DELETE FROM MsiFileHash WHERE File_ = 'HelperExe' OR File_ = 'ServiceExe' OR File_ = 'KeysExe' OR File_ = 'CallExe'")
foreach(q IN LISTS queries)
  string(REPLACE "|" ";" q "${q}")
  execute_process(COMMAND ${MSIBUILD} ${tmp} -q "${q}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msibuild failed (${rc}): ${q}")
  endif()
endforeach()
file(RENAME ${tmp} ${OUT})
