#!/usr/bin/env bash
# Builds the Debian package on another Debian release, in a clean environment of that release, and
# judges it there with that release's own tools:
#
#   scripts/debian-release.sh trixie     Debian 13 (run by scripts/test.sh)
#   scripts/debian-release.sh testing    Debian testing (by hand; its Release file may be past its
#                                        Valid-Until date, which apt there is told to accept); then
#                                        the hot key on its KDE Plasma, against the installed package
#   scripts/debian-release.sh <suite> --prepare
#                                        only makes (or refreshes) the environment; scripts/test.sh
#                                        does that in the background while the other stages build
#   scripts/debian-release.sh testing --build
#                                        only configures and builds the tree there (the release
#                                        preset with its tests, none run): fails on an error or a
#                                        warning of the next release's CMake, compiler or Qt
#                                        (scripts/test.sh runs it beside its last stages)
#   scripts/debian-release.sh --system trixie <package...>
#                                        a root file system of that release to boot, for the system
#                                        test: the given packages and no build tools, kept in
#                                        build/debian/<suite>-system; prints its folder last
#
# The environment is made by debootstrap from the package mirror this machine's apt uses, with the
# package's build dependencies, lintian, appstream and desktop-file-utils, and kept in
# build/debian/<suite>: a second run reuses it (and its compiler cache) and only builds. Inside it,
# scripts/package.sh runs dpkg-buildpackage (with the unit tests of dh_auto_test); then lintian
# (no error, no warning), appstreamcli validate --pedantic --no-net and desktop-file-validate.
# On testing, last, the package is installed with KDE's KWin, portal backend and the accessibility
# bus, and tests/app/platform/linux/kde_portal_test.sh runs against /usr/bin/Trevlo and the installed desktop
# entry: the newest Plasma, which Debian 12 and 13 do not have, asks the user to approve a shortcut.
# The results are in build/debian/<suite>/result/. Exit status 0 only when all passed.
# TREVLO_DEBIAN_REFRESH=1 makes the environment anew.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
system=0
[[ ${1:-} == --system ]] && { system=1; shift; }
suite=${1:?usage: $0 <suite> (trixie, testing, ...) [--prepare] | $0 --system <suite> <package...>}
shift
prepare_only=0 build_only=0
((system == 0)) && [[ ${1:-} == --prepare ]] && prepare_only=1
((system == 0)) && [[ ${1:-} == --build ]] && build_only=1
[[ $(id -u) -eq 0 ]] || { echo "debian-release: run as root (debootstrap, chroot)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "debian-release: debootstrap is not installed (packages.txt)" >&2; exit 1; }

now() { date +%s; }
t_start=$(now)
took() { echo "$(($(now) - $1)) s"; }
base=$root/build/debian
chroot_dir=$base/$suite
((system)) && chroot_dir=$base/$suite-system
name=$(basename "$chroot_dir")
result=$chroot_dir/result
mkdir -p "$base"

# The mirror apt uses here (deb822 sources or the one-line format), else Debian's own.
mirror=$(
  { grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{ print $2 }'
    grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | awk '{ print $2 }'; } |
    grep -v -e security -e updates | grep -m1 debian || true
)
mirror=${mirror:-http://deb.debian.org/debian}

# Everything the build needs, from debian/control, plus the judges and the compiler cache.
build_deps=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$root/debian/control" | sed -e '1s/^Build-Depends://' -e '/^[A-Z]/d' |
  tr ',' '\n' | sed -e 's/<[^>]*>//g' -e 's/([^)]*)//g' -e 's/[[:space:]]//g' | grep -v -e '^$' -e '^debhelper-compat')
extra="debhelper build-essential fakeroot git lintian appstream desktop-file-utils ccache"
wanted=$(echo $build_deps $extra)
variant=buildd
# A system to boot: only what it is given, on the smallest base (essential packages and apt).
((system)) && { wanted=$(echo "$@"); variant=minbase; }
stamp=$chroot_dir/.trevlo-ready
# The cached environment is used when it was made for the same mirror and the same package list.
key=$(printf '%s\n' "$mirror" $wanted | sha256sum | cut -d' ' -f1)

in_chroot() { # <command...>: in the environment, with /proc, /dev and /dev/pts of its own mounts
  unshare --mount --propagation private -- sh -c '
    dir=$1; shift
    mount -t proc proc "$dir/proc" && mount --rbind /dev "$dir/dev" && mount -t tmpfs tmpfs "$dir/tmp" &&
      exec chroot "$dir" "$@"' sh "$chroot_dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# The base system is made once (per mirror); the packages are installed again only when the list
# changed.
[[ ${TREVLO_DEBIAN_REFRESH:-0} == 1 ]] && rm -rf "$chroot_dir"
if [[ ! -f $chroot_dir/.trevlo-base || $(cat "$chroot_dir/.trevlo-base") != "$mirror" ]]; then
  echo "debian-release: making the $name environment from $mirror"
  rm -rf "$chroot_dir"
  t=$(now)
  # sid's script serves every suite after bookworm.
  debootstrap --variant=$variant --components=main "$suite" "$chroot_dir" "$mirror" /usr/share/debootstrap/scripts/sid \
    >"$base/$name-debootstrap.log" 2>&1 || { tail -n 30 "$base/$name-debootstrap.log" >&2; exit 1; }
  echo "debian-release: debootstrap took $(took "$t")"
  # Testing's Release file may be past its Valid-Until date; the environment is only built in.
  echo 'Acquire::Check-Valid-Until "false";' >"$chroot_dir/etc/apt/apt.conf.d/99trevlo-valid-until"
  echo 'APT::Install-Recommends "false";' >"$chroot_dir/etc/apt/apt.conf.d/99trevlo-no-recommends"
  echo "$mirror" >"$chroot_dir/.trevlo-base"
fi
if [[ ! -f $stamp || $(cat "$stamp") != "$key" ]]; then
  t=$(now)
  in_chroot sh -c "apt-get update -q && apt-get install -y -q $wanted && apt-get clean" >"$base/$name-apt.log" 2>&1 ||
    { tail -n 30 "$base/$name-apt.log" >&2; exit 1; }
  echo "debian-release: installing $( ((system)) && echo 'the packages' || echo 'the build dependencies') took $(took "$t")"
  echo "$key" >"$stamp"
else
  echo "debian-release: reusing the $name environment in $chroot_dir"
fi
if ((system)); then
  echo "$chroot_dir"
  exit 0
fi
if ((prepare_only)); then
  echo "debian-release: the $suite environment is ready after $(took "$t_start")"
  exit 0
fi
in_chroot sh -c '. /etc/os-release; echo "debian-release: $PRETTY_NAME, $(g++ --version | head -n1), cmake $(cmake --version | head -n1 | cut -d" " -f3), Qt $(dpkg-query -W -f="\${Version}" qt6-base-dev)"'

# The tree as git has it (new files too), without build output.
src=$chroot_dir/build/trevlo
# A build alone keeps the package's tree and results.
((build_only)) && { src=$chroot_dir/build/tree result=$chroot_dir/result-build; }
rm -rf "$src" "$result"
mkdir -p "$result"
. "$root/scripts/lib/tree.sh"
copy_tree "$root" "$src"

jobs=${TREVLO_JOBS:-$(nproc)}
if ((build_only)); then
  t=$(now)
  status=0
  in_chroot env CCACHE_DIR=/build/ccache CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache \
    sh -c "cd /build/tree && cmake --preset release && cmake --build --preset release -j $jobs" >"$result/build.txt" 2>&1 ||
    status=1
  echo "debian-release: configure and build took $(took "$t")"
  grep -E 'warning:|CMake (Error|Warning)' "$result/build.txt" | sort -u | sed 's/^/debian-release: /' | head -n 20 || true
  warnings=$(grep -cE '(warning:|CMake Warning)' "$result/build.txt" || true)
  echo "debian-release: $warnings warning(s) in the build log"
  if ((status)); then
    tail -n 40 "$result/build.txt"
    echo "debian-release: $suite: FAILED: the tree did not configure or build (log: $result/build.txt)"
    exit 1
  fi
  ((warnings == 0)) || { echo "debian-release: $suite: FAILED: warnings (log: $result/build.txt)"; exit 1; }
  echo "debian-release: $suite: the tree configures and builds without a warning"
  exit 0
fi

t=$(now)
status=0
in_chroot env CCACHE_DIR=/build/ccache CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache \
  TREVLO_JOBS="$jobs" /build/trevlo/scripts/package.sh >"$result/package.txt" 2>&1 || status=1
echo "debian-release: dpkg-buildpackage took $(took "$t")"
if ((status)); then
  tail -n 40 "$result/package.txt"
  echo "debian-release: FAILED: the package did not build (log: $src/build/package/build.log)"
  exit 1
fi
cp "$src"/build/package/*.deb "$src"/build/package/*.changes "$src"/build/package/build.log "$result/"
deb=$chroot_dir$(tail -n1 "$result/package.txt")
echo "debian-release: built $(basename "$deb")"
grep -E '^(100% tests passed|[0-9]+% tests passed)' "$src/build/package/build.log" | sed 's/^/debian-release: dh_auto_test: /' || true
grep -E 'warning:' "$src/build/package/build.log" | sort -u | sed 's/^/debian-release: compiler: /' | head -n 20 || true
warnings=$(grep -cE '(warning:|CMake Warning)' "$src/build/package/build.log" || true)
echo "debian-release: $warnings warning(s) in the build log"
((warnings == 0)) || status=1

judge() { # <name> <command...>: runs a judge in the environment; its output is shown and kept
  local name=$1 rc=0
  shift
  in_chroot "$@" >"$result/$name.txt" 2>&1 || rc=$?
  echo "== $name ($suite)"
  grep -v '^running with root privileges' "$result/$name.txt" || true
  ((rc == 0)) || { echo "debian-release: $name failed"; status=1; }
}
rel=/build/trevlo/build/package
judge binary-package /build/trevlo/scripts/judge-package.sh "$rel/$(basename "$deb")"
judge lintian-source sh -c 'dsc=$(/build/trevlo/scripts/source-package.sh | tail -n1) &&
  lintian --fail-on error,warning --display-info "$dsc"'
cp "$src"/build/source/*.dsc "$src"/build/source/*.tar.xz "$result/" 2>/dev/null || true

# Installed there (no systemd runs in the environment, as in an image build): upgrading from release
# 1.0.0's layout keeps its two units enabled and enables the new ones, all with their files in
# /usr/lib/systemd/system; a fresh install enables all four; purging leaves no enable link, mask or
# state; the group stays.
"$root/tests/booted_package/old-layout-deb.sh" "$deb" "$chroot_dir/build/trevlo-1.0.0.deb"
cp "$deb" "$chroot_dir/build/trevlo.deb"
judge install sh -c '
  units="trevlo-vhid-service.service trevlo-helper.service trevlo-seat-access.service trevlo-activity.service"
  check() { # <what> <command...>
    what=$1; shift
    if "$@" >/tmp/check.log 2>&1; then echo "PASS $what"; else echo "FAIL $what"; tail -n 20 /tmp/check.log; failed=1; fi
  }
  enabled() {
    for u in $units; do [ -L /etc/systemd/system/multi-user.target.wants/$u ] && [ -f /usr/lib/systemd/system/$u ] || return 1; done
  }
  nothing_left() {
    [ -z "$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
      /var/lib/systemd/deb-systemd-helper-masked -name "trevlo-*" 2>/dev/null)" ]
  }
  failed=0
  dpkg --purge trevlo >/dev/null 2>&1
  check "release 1.0.0 (units in /lib) installs" apt-get install -y -q /build/trevlo-1.0.0.deb
  check "upgrade to $(dpkg-deb -f /build/trevlo.deb Version)" apt-get install -y -q /build/trevlo.deb
  check "every unit enabled after the upgrade, its file in /usr/lib/systemd/system" enabled
  check "purge after the upgrade" apt-get purge -y -q trevlo
  check "no enable link, mask or state left" nothing_left
  check "fresh install" apt-get install -y -q /build/trevlo.deb
  check "every unit enabled" enabled
  check "group trevlo" getent group trevlo
  check "tmpfiles.d, metainfo, desktop entry installed" sh -c "test -f /usr/lib/tmpfiles.d/trevlo.conf && ls /usr/share/metainfo/*.metainfo.xml /usr/share/applications/*.desktop"
  check "purge" apt-get purge -y -q trevlo
  check "no enable link, mask or state left" nothing_left
  check "group trevlo kept" getent group trevlo
  exit $failed'

# The hot key on the release's KDE Plasma, with the package as a user has it.
if [[ $suite == testing ]]; then
  desktop="kwin-wayland xdg-desktop-portal-kde xdg-desktop-portal dbus-daemon at-spi2-core python3-pyatspi"
  t=$(now)
  judge kde-hotkey sh -c "apt-get install -y -q $desktop >/tmp/desktop.log 2>&1 || { tail -n 20 /tmp/desktop.log; exit 1; }
    apt-get install -y -q /build/trevlo.deb >/tmp/install.log 2>&1 || { tail -n 20 /tmp/install.log; exit 1; }
    echo \"KWin \$(dpkg-query -W -f '\${Version}' kwin-wayland), xdg-desktop-portal-kde \$(dpkg-query -W -f '\${Version}' xdg-desktop-portal-kde), xdg-desktop-portal \$(dpkg-query -W -f '\${Version}' xdg-desktop-portal)\"
    bash /build/trevlo/tests/app/platform/linux/kde_portal_test.sh /usr/bin/Trevlo /usr/share/applications/app.trevlo.trevlo.desktop
    rc=\$?
    apt-get purge -y -q trevlo >/dev/null 2>&1
    # A skip is a failure here: this environment is where the test must run.
    exit \$rc"
  echo "debian-release: the KDE hot-key test took $(took "$t")"
fi

echo "debian-release: $suite whole run $(took "$t_start")"
if ((status == 0)); then echo "debian-release: $suite: all checks passed"; else echo "debian-release: $suite: FAILED"; fi
exit $status
