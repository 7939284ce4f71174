#!/usr/bin/env bash
# Builds the Debian package build/package/trevlo_<version>_<arch>.deb with dpkg-buildpackage from
# debian/ (debhelper, dpkg-buildflags' hardening: fortify, stack protector, relro, bind-now, PIE).
# Prints the path of the package as its last line.
#
# The tree is copied to build/package/src first, so the build leaves nothing in the sources, and
# the copy's changelog gets one more entry naming the release it was built on:
# 1.1.0-1+deb12u1 on Debian 12, 1.1.0-1+deb13u1 on Debian 13, 1.1.0-1+forky1 on today's testing
# (a plain rebuild of the tree keeps 1.1.0-1). DEB_BUILD_OPTIONS=nocheck skips building and running the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

out=$root/build/package
src=$out/src
mkdir -p "$out"
rm -rf "$src" "$out"/trevlo_* "$out"/trevlo-dbgsym_*
. "$root/scripts/lib/tree.sh"
copy_tree "$root" "$src"

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
release=$(. /etc/os-release && echo "${VERSION_ID:-}")
release=${release%%.*}
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
# A numbered release gets +deb<N>u1; testing, which has no number yet, +<codename>1. They sort
# after the entry they build on: dpkg-genchanges warns about a version lower than the one before it.
if [[ -n $release ]]; then
  suffix="+deb${release}u1" name="Debian ${release}"
elif [[ -n $suite ]]; then
  suffix="+${suite}1" name="Debian ${suite}"
fi
if [[ -n ${suffix:-} ]]; then
  {
    echo "trevlo (${version}${suffix}) ${suite:-unstable}; urgency=medium"
    echo
    echo "  * Built for ${name}."
    echo
    # A second after the entry it builds on: the same tree gives the same package.
    echo " -- $(dpkg-parsechangelog -l debian/changelog -S Maintainer)  $(LC_ALL=C date -u -R -d "@$(($(dpkg-parsechangelog -l debian/changelog -S Timestamp) + 1))")"
    echo
    cat debian/changelog
  } >"$src/debian/changelog"
fi

jobs=${TREVLO_JOBS:-$(nproc)}
export DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}"
(cd "$src" && dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1 || {
  tail -n 60 "$out/build.log" >&2
  echo "package: dpkg-buildpackage failed (whole log: $out/build.log)" >&2
  exit 1
}
ls "$out"/trevlo_*.deb
