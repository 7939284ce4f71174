#!/usr/bin/env bash
# Makes the Debian source package from the tree, as a distribution or a downstream archive takes it:
#   build/source/trevlo_<upstream>.orig.tar.xz     the upstream tarball: the tree without debian/
#   build/source/trevlo_<version>.debian.tar.xz    debian/
#   build/source/trevlo_<version>.dsc
# and prints the path of the .dsc as its last line. Any Debian release rebuilds it with
#   dpkg-source -x trevlo_<version>.dsc && cd trevlo-<upstream> &&
#   apt-get build-dep ./ && dpkg-buildpackage -us -uc -b
# (or hands the .dsc to sbuild). The tarball is the same bytes for the same tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/tree.sh"

out=$root/build/source
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
upstream=${version%-*}
stamp=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Timestamp)
rm -rf "$out"
mkdir -p "$out"
tree=$out/trevlo-$upstream
copy_tree "$root" "$tree"
tar -C "$out" --exclude="trevlo-$upstream/debian" --sort=name --mtime="@$stamp" --owner=0 --group=0 \
  --numeric-owner -cf - "trevlo-$upstream" | xz -9 >"$out/trevlo_$upstream.orig.tar.xz"
# -d: the build dependencies matter to the binary build, not to packing the source.
(cd "$tree" && dpkg-buildpackage -S -us -uc -d) >"$out/source.log" 2>&1 || {
  tail -n 40 "$out/source.log" >&2
  echo "source-package: dpkg-buildpackage -S failed (whole log: $out/source.log)" >&2
  exit 1
}
ls "$out"/trevlo_*.dsc
