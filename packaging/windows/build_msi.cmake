# Builds the installer from velora-helper.wxs (run by the `msi` target):
#   cmake -DOUT=… -DSTAGE=… -DVERSION=… -DWIXL=… -DMSIBUILD=… -DPYTHON=… -DSTRIP=… -DSOURCE_DIR=…
#         -DHELPER=… -DKEYS=… -DCALL=… -P build_msi.cmake
# wixl takes sources relative to its working folder, so the files are staged
# first under the names the .wxs uses.
#
# The same sources give the same bytes: the product and package codes are
# derived from the version, and with SOURCE_DATE_EPOCH set (./scripts/package
# sets the commit's date) the files' dates in the cabinet and the summary
# stream's times are that date. With VELORA_SIGN_PKCS12 or
# VELORA_SIGN_PKCS11_MODULE set, the programs are signed before they go into
# the installer, and then the installer (sign.sh).
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
set(sign OFF)
if(NOT "$ENV{VELORA_SIGN_PKCS12}" STREQUAL "" OR NOT "$ENV{VELORA_SIGN_PKCS11_MODULE}" STREQUAL "")
  set(sign ON)
endif()
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
foreach(exe HELPER KEYS CALL)
  get_filename_component(name ${${exe}} NAME)
  file(COPY_FILE ${${exe}} ${STAGE}/${name})
  if(STRIP)
    execute_process(COMMAND ${STRIP} ${STAGE}/${name} COMMAND_ERROR_IS_FATAL ANY)
  endif()
  if(sign)
    execute_process(COMMAND ${SOURCE_DIR}/packaging/windows/sign.sh ${STAGE}/${name} COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
# The README beside what it links to, as in the source tree.
file(COPY_FILE ${SOURCE_DIR}/README.md ${STAGE}/README.md)
file(COPY_FILE ${SOURCE_DIR}/CHANGELOG.md ${STAGE}/CHANGELOG.md)
file(COPY ${SOURCE_DIR}/docs DESTINATION ${STAGE})
file(COPY_FILE ${SOURCE_DIR}/LICENSE ${STAGE}/LICENSE.txt)
file(COPY_FILE ${SOURCE_DIR}/src/app/icons/reader_card.ico ${STAGE}/velora-helper.ico)
# One config.json per log level, both the packaged one (packaging/config.json)
# but for the level: the LOGLEVEL property picks one (below).
file(READ ${SOURCE_DIR}/packaging/config.json config)
foreach(level info debug)
  string(JSON leveled SET "${config}" log_level "\"${level}\"")
  file(WRITE ${STAGE}/config-${level}.json "${leveled}\n")
endforeach()

# The cabinet keeps each file's date.
if(NOT epoch STREQUAL "")
  file(GLOB_RECURSE staged ${STAGE}/*)
  execute_process(COMMAND touch -d @${epoch} ${staged} COMMAND_ERROR_IS_FATAL ANY)
endif()

# Name-based (SHA-1) UUIDs under the upgrade code, which never changes: each
# version has its own product and package code, and a rebuild of a version
# has the same ones.
set(upgrade_code 87B98962-3EDB-4482-9E36-8BA145DCDD70)
string(UUID product_code NAMESPACE ${upgrade_code} NAME "product ${VERSION}" TYPE SHA1 UPPER)
string(UUID package_code NAMESPACE ${upgrade_code} NAME "package ${VERSION}" TYPE SHA1 UPPER)

set(tmp ${STAGE}/velora-helper.msi)
execute_process(COMMAND ${WIXL} -a x64 -D Version=${VERSION} -D ProductCode=${product_code}
                        -o ${tmp} ${SOURCE_DIR}/packaging/windows/velora-helper.wxs
                WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)

# The refusals of hostile public properties (velora-helper.wxs): errors
# (custom action type 19) that end the install with their message, run
# right after the launch conditions, before anything is written. PORT must be
# a value the conditions compare as a number (digits, or a sign and digits)
# from 1 to 65535, hold no space or double quote, and start with 1-9 (no
# sign, no leading zero). (Wine compares in 32 bits, so 4294984950 passes
# there as 17654: still digits only, and quoted where it is used.) A path or
# an origin list must hold no double quote and not end in a backslash, which
# would escape the closing quote of the command line it is put in.
set(port_message "PORT must be a port number from 1 to 65535, in digits without sign or leading zero: [PORT]")
set(first_digit)
foreach(d RANGE 1 9)
  list(APPEND first_digit "VeloraPort << \"x${d}\"")
endforeach()
list(JOIN first_digit " OR " first_digit)
set(refusals  # action|sequence|message|condition
    "RefusePort|103|${port_message}|NOT (PORT >= 1 AND PORT <= 65535) OR PORT >< \" \" OR PORT >< VeloraQuote"
    "RefusePortDigits|104|${port_message}|NOT (${first_digit})"
    "RefuseKeySharesFile|105|KEYSHARESFILE must be the path of a file, without a double quote, not ending in a backslash: [KEYSHARESFILE]|KEYSHARESFILE >< VeloraQuote OR KEYSHARESFILE >> \"\\\""
    "RefuseAllowedOrigins|106|ALLOWEDORIGINS must be web origins without a double quote, not ending in a backslash: [ALLOWEDORIGINS]|ALLOWEDORIGINS >< VeloraQuote OR ALLOWEDORIGINS >> \"\\\"")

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
    "INSERT INTO Upgrade (UpgradeCode, VersionMax, Attributes, ActionProperty) VALUES ('{${upgrade_code}}', '${VERSION}', 513, 'WIX_UPGRADE_DETECTED')"
    # An upgrade removes the installed version first, its service included,
    # inside the install's transaction (a failed install puts it back), and
    # then installs this one as on a first install: the service is created
    # anew with this run's port. wixl removes it after InstallFinalize (and
    # has no MajorUpgrade/@Schedule), where the service the new version
    # registers is still the old one's, on the old port.
    "UPDATE InstallExecuteSequence SET Sequence = 1501 WHERE Action = 'RemoveExistingProducts'"
    # Secure properties reach the part of the install that runs with the
    # system's rights also when a user without them starts it: only the
    # upgrade properties, which FindRelatedProducts sets and
    # RemoveExistingProducts and the launch condition read. A repair or a
    # change of a per-machine product is such a run, and what its caller
    # passes must not reach the commands run as SYSTEM, the Run value, the
    # shortcut or the service: KEYSHARESFILE, ALLOWEDORIGINS, PORT and
    # LOGLEVEL are not secure, so only an administrator's install hands them
    # on (an administrator's every public property is). The private
    # VeloraQuote and VeloraPort are set there, and AppSearch reads
    # REMEMBEREDPORT there again.
    # (a "|" here is a ";" in the table: a ";" would split this list)
    "UPDATE Property SET Value = 'WIX_DOWNGRADE_DETECTED|WIX_UPGRADE_DETECTED' WHERE Property = 'SecureCustomProperties'"
    # The programs' version, as their version resources give it: Windows
    # Installer then replaces them by version rather than by date.
    "UPDATE File SET Version = '${VERSION}.0' WHERE File = 'HelperExe' OR File = 'ServiceExe' OR File = 'KeysExe' OR File = 'CallExe'"
    "DELETE FROM MsiFileHash WHERE File_ = 'HelperExe' OR File_ = 'ServiceExe' OR File_ = 'KeysExe' OR File_ = 'CallExe'")
list(APPEND queries "CREATE TABLE `ActionText` (`Action` CHAR(72) NOT NULL, `Description` LONGCHAR LOCALIZABLE, `Template` LONGCHAR LOCALIZABLE PRIMARY KEY `Action`)")
foreach(refusal IN LISTS refusals)
  string(REPLACE "|" ";" refusal "${refusal}")
  list(GET refusal 0 action)
  list(GET refusal 1 sequence)
  list(GET refusal 2 message)
  list(GET refusal 3 condition)
  # The message also as the action's description, which every installer
  # logs when the action starts (descriptions are not formatted: no value).
  string(REGEX REPLACE ": \\[[A-Z]+\\]$" "." description "${message}")
  list(APPEND queries
       "INSERT INTO CustomAction (Action, Type, Target) VALUES ('${action}', 19, '${message}')"
       "INSERT INTO ActionText (Action, Description) VALUES ('${action}', '${description}')"
       "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('${action}', '${condition}', ${sequence})")
endforeach()
foreach(q IN LISTS queries)
  string(REPLACE "|" ";" q "${q}")
  execute_process(COMMAND ${MSIBUILD} ${tmp} -q "${q}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msibuild failed (${rc}): ${q}")
  endif()
endforeach()
# Last, as msibuild writes the summary stream again.
if(epoch STREQUAL "")
  string(TIMESTAMP epoch "%s" UTC)
endif()
execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/packaging/windows/msi_summary.py ${tmp} "{${package_code}}" ${epoch}
                COMMAND_ERROR_IS_FATAL ANY)
if(sign)
  execute_process(COMMAND ${SOURCE_DIR}/packaging/windows/sign.sh ${tmp} COMMAND_ERROR_IS_FATAL ANY)
endif()
file(RENAME ${tmp} ${OUT})
