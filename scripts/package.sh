#!/usr/bin/env bash
# Builds the Debian package build/package/trevlo_<version>_<arch>.deb from the `package` preset,
# compiled and linked with the distribution's flags (dpkg-buildflags, all hardening features on:
# fortify, stack protector, relro, bind-now, PIE), stripped as debhelper strips, installed under /usr.
# Prints the path of the package as its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

export DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}
# Fortify level 3 checks reads and copies into buffers whose size is known only at run time too;
# with Debian 12's level 2 the helper has no call the compiler could check.
export DEB_CPPFLAGS_MAINT_APPEND="-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3"
flag() { dpkg-buildflags --get "$1"; }
cppflags=$(flag CPPFLAGS)
# Passed on every configure (not only through the environment of the first one), so a changed
# flag set reaches an existing build directory too.
cmake --preset package \
  -DCMAKE_C_FLAGS="$cppflags $(flag CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$cppflags $(flag CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flag LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(flag LDFLAGS)" >/dev/null
cmake --build --preset package -j "${TREVLO_JOBS:-$(nproc)}"
rm -f build/package/trevlo_*.deb
(cd build/package && cpack -G DEB >/dev/null)
ls "$root"/build/package/trevlo_*.deb
