#!/usr/bin/env bash
# Makes a package of release 1.0.0's layout from a current one: the same programs, the units in
# /lib/systemd/system and 1.0.0's hand-written maintainer scripts (release-1.0.0/). The upgrade
# checks install it first.
#   tests/booted_package/old-layout-deb.sh <trevlo_*.deb> <output.deb>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$1 out=$2
old=$(mktemp -d)
trap 'rm -rf "$old"' EXIT
dpkg-deb -R "$deb" "$old/root"
mkdir -p "$old/root/lib/systemd"
mv "$old/root/usr/lib/systemd/system" "$old/root/lib/systemd/system"
rmdir --ignore-fail-on-non-empty "$old/root/usr/lib/systemd"
rm -f "$old"/root/DEBIAN/{postinst,prerm,postrm}
install -m 0755 "$here"/release-1.0.0/{postinst,prerm,postrm} "$old/root/DEBIAN/"
sed -i 's/^Version: .*/Version: 1.0.0/' "$old/root/DEBIAN/control"
(cd "$old/root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$old/root" "$out" >/dev/null
