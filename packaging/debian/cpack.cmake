# The Debian package: `cpack -G DEB` in a tree configured with
# -DCMAKE_INSTALL_PREFIX=/usr (./scripts/package does it).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velora-helper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Velora Helper authors")
set(CPACK_PACKAGE_CONTACT "The Velora Helper authors <helper@velora-helper.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Belgian eID card API on 127.0.0.1 for web applications")
# The extended description; CPack puts the summary above it.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Velora Helper lets a web application read the Belgian electronic identity\n"
    "card in a reader of the user's computer, and sign with it, through a small\n"
    "HTTP API on the loopback address. Card routes are sealed with AES-256-GCM\n"
    "under a key shared with the web application. The card is reached through\n"
    "the eID middleware's PKCS#11 module.\n"
    ".\n"
    "The helper starts in the desktop session of every user (tray mode); a\n"
    "systemd user service is included as an alternative. velora-keys provisions\n"
    "the shared key and velora-call calls the API from a terminal.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velora-helper.example.org")
# Library dependencies as dpkg-shlibdeps computes them from the binaries,
# and the two the helper loads only when it uses them (the tray's sd-bus when
# there is a session bus, pcsc-lite for the PC/SC card source), which
# shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpcsclite1, libsystemd0")
# The card is reached through pcscd (by the helper's own PC/SC source and by
# any module); OpenSC's module signs where the eID middleware is not
# installed (config.json sets "card_source": "auto").
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pcscd, opensc-pkcs11")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/conffiles
     "/etc/velora-helper/config.json\n/etc/xdg/autostart/velora-helper.desktop\n")
# postinst creates the system unit's account (sysusers.d) at install.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/conffiles ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The files under /etc are installed by absolute path: stage the whole tree
# under DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
