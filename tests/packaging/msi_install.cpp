// Installs or removes a package through MsiInstallProductW, as Windows'
// msiexec does with its command line: the properties reach the installer as
// written, quotes included. (Wine's msiexec drops the quotes inside a
// property's value, so a hostile value cannot be handed over through it.)
//
//   msi_install PACKAGE PROPERTIES LOG
//     PROPERTIES  PORT=1 KEYSHARESFILE="C:\a""b" ... (a "" inside quotes is one ")
//     LOG         the installer's verbose log
// Prints and returns the installer's result (0, 1603 for a failed install).
#include <windows.h>

#include <msi.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fputs("usage: msi_install PACKAGE PROPERTIES LOG\n", stderr);
    return 2;
  }
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  MsiEnableLogW(INSTALLLOGMODE_VERBOSE | INSTALLLOGMODE_INFO | INSTALLLOGMODE_WARNING | INSTALLLOGMODE_ERROR |
                    INSTALLLOGMODE_ACTIONSTART | INSTALLLOGMODE_ACTIONDATA | INSTALLLOGMODE_PROPERTYDUMP,
                argv[3], 0);
  const UINT result = MsiInstallProductW(argv[1], argv[2]);
  std::printf("%u\n", result);
  return static_cast<int>(result);
}
