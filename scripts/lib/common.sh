# Shared set-up for the scripts: packages, locales and builds. Sourced, not run.

KORVELIN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages that are not installed yet; quiet when all are.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  as_root apt-get update -qq
  # Package scripts must not start the system's own database services.
  as_root env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Registers the FreeTDS ODBC driver with unixODBC. Debian's tdsodbc does so
# itself unless debconf was told not to (freetds/addtoodbc), so this acts only
# on such a machine.
ensure_freetds_registered() {
  odbcinst -q -d -n FreeTDS >/dev/null 2>&1 && return 0
  echo "Registering the FreeTDS ODBC driver"
  as_root odbcinst -i -d -f /usr/share/tdsodbc/odbcinst.ini >/dev/null
}

# Generates the locales that the tests run under, where they are missing.
ensure_locales() {
  local have
  have=$(locale -a 2>/dev/null | tr 'A-Z' 'a-z')
  local entry name charset want
  for entry in de_DE:UTF-8:de_DE.utf8 en_US:UTF-8:en_US.utf8 de_DE:ISO-8859-1:de_DE.iso88591 \
    cs_CZ:UTF-8:cs_CZ.utf8 ja_JP:UTF-8:ja_JP.utf8 ko_KR:UTF-8:ko_KR.utf8 zh_CN:UTF-8:zh_CN.utf8 \
    zh_TW:UTF-8:zh_TW.utf8; do
    IFS=: read -r name charset want <<<"$entry"
    grep -qx "$(echo "$want" | tr 'A-Z' 'a-z')" <<<"$have" && continue
    as_root localedef -i "$name" -f "$charset" "$name.$charset" 2>/dev/null ||
      echo "warning: could not generate locale $name.$charset" >&2
  done
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$KORVELIN_ROOT" -B "$dir" -G Ninja -DKORVELIN_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -- -k 0 | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "build failed in $dir" >&2; return 1; }
}

# python3: the tests' TDS server and their small helpers.
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev unixodbc unixodbc-dev libsqliteodbc
  sqlite3 locales tdsodbc python3)
# What scripts/package needs (dpkg-buildflags, dpkg-shlibdeps, file) and what
# its checks use.
PACKAGE_PACKAGES=(dpkg-dev file)
PACKAGE_CHECK_PACKAGES=(lintian man-db groff-base unzip)
SERVER_PACKAGES=(postgresql odbc-postgresql mariadb-server mariadb-client odbc-mariadb)
# The Windows program: the cross compilers (the -posix ones have std::thread),
# the headers and import libraries, Wine to run it and its tests, and
# GoogleTest's sources to build the tests with the cross compiler.
WINDOWS_PACKAGES=(cmake ninja-build g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev)
WINE_PACKAGES=(wine64 googletest)
# The SQLite3 ODBC driver for Windows from Debian's sources
# (scripts/windows-driver: dpkg-source, the host compiler and tclsh for
# SQLite's single-file source, the C cross compiler) and the installer (NSIS).
WINDOWS_DRIVER_PACKAGES=(dpkg-dev gcc make tcl gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev nsis)
# The OCI image (scripts/oci) and its check: a root file system from
# Debian's packages, podman with runc to run it and catatonit for its pods'
# infra containers (kube play), and a Pushgateway (also korvelin-job run's
# tests) with curl to read it back.
OCI_PACKAGES=(mmdebstrap podman runc uidmap python3-yaml catatonit prometheus-pushgateway curl)
# korvelin-job report's page, rendered by a real browser in the tests.
BROWSER_PACKAGES=(chromium)
