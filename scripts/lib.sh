# Shared by the project's scripts: installs the Debian packages the project
# needs when any is missing.

# ensure_packages PKG...: apt-get installs whatever of PKG is not installed yet.
ensure_packages() {
  local missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# What building and testing the native lane needs; sd-bus (libsystemd-dev)
# for the tray, dbus-daemon for the private session bus of its tests,
# python3-cryptography for the fictional National Register that signs the
# SoftHSM card's files (tools/softhsm/make-card.sh, the demo's card too);
# gettext compiles and checks the catalogs under po/ (both lanes build them).
NATIVE_PACKAGES=(build-essential cmake g++ pkg-config libboost-dev nlohmann-json3-dev libssl-dev
  libp11-kit-dev libpcsclite-dev libfmt-dev libgtest-dev libgmock-dev softhsm2 opensc openssl python3
  python3-cryptography curl clang-14 libclang-rt-14-dev libsystemd-dev dbus-daemon gettext)

# The web client's tests and the demo page's server: Node.js, and Debian's
# browsers, Chromium driven over the DevTools protocol (playwright-core) and
# Firefox ESR over WebDriver BiDi (puppeteer-core).
WEB_PACKAGES=(nodejs chromium firefox-esr)

# The reader stack of the tests: pcscd with vpcd, OpenSC,
# python3-cryptography for the virtual card and python3-pyscard for our PC/SC
# client that reads the card's files over APDUs. Only for the test machine: with
# vpcd installed, a pcscd of the system listens on TCP ports 35963/35964 for
# virtual cards from anywhere.
READERSTACK_PACKAGES=(pcscd vsmartcard-vpcd opensc-pkcs11 python3-cryptography python3-pyscard)

# What the Windows cross build and its Wine test run need: the tray and the
# message boxes are tested on a virtual X server, clicked with xdotool and
# photographed with ImageMagick's import.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 xvfb xdotool imagemagick gettext)

# The Linux tray in a real desktop tray: XFCE's panel on a virtual X server,
# clicked with xdotool, its windows found with xwininfo (x11-utils).
DESKTOP_PACKAGES=(xfce4-panel x11-utils xvfb xdotool imagemagick)

# What ./scripts/package needs beyond the native build: the cross compiler,
# CPack's dpkg-shlibdeps (dpkg-dev) and lintian for the .deb, wixl and
# msibuild (msitools) for the .msi, gettext for the catalogs, python3-olefile
# to set its summary stream, osslsigncode to sign (and its PKCS#11 engine,
# for a key on a token); the packaging tests validate the bills of materials
# with python3-jsonschema.
PACKAGE_PACKAGES=(g++-mingw-w64-x86-64-posix dpkg-dev lintian wixl msitools gettext python3-olefile osslsigncode
  libengine-pkcs11-openssl python3-jsonschema)
