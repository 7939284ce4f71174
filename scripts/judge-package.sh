#!/usr/bin/env bash
# Debian's judgement of the binary package, by the tools of the system it runs on:
#   - lintian: an error or a warning fails, and so does any hardening tag; info tags are shown;
#   - what software centres and menus read: appstreamcli validate --pedantic --no-net on the
#     metainfo, desktop-file-validate on the desktop entry. A clean file gets no message at all,
#     not even a pedantic note or a hint.
# Usage: scripts/judge-package.sh <trevlo_*.deb>. Exit status 0 only when every judge is content.
set -euo pipefail
deb=${1:?usage: $0 <trevlo_*.deb>}
status=0
complain() {
  echo "judge-package: $*"
  status=1
}

echo "== lintian $(lintian --version | awk '{ print $NF }'): $(basename "$deb")"
out=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || complain "lintian reports errors or warnings"
out=$(grep -v '^running with root privileges' <<<"$out" || true)
echo "${out:-(no tag)}"
if grep -q 'hardening-no-' <<<"$out"; then complain "a program lacks a hardening feature"; fi

contents=$(mktemp -d)
trap 'rm -rf "$contents"' EXIT
dpkg-deb -x "$deb" "$contents"
echo "== appstreamcli $(appstreamcli --version | awk '{ print $NF }' | head -n1) validate --pedantic --no-net"
out=$(appstreamcli validate --pedantic --no-net "$contents"/usr/share/metainfo/*.metainfo.xml 2>&1) ||
  complain "appstreamcli rejects the metainfo"
echo "$out"
if grep -qE '^[EWIP]: ' <<<"$out"; then complain "the metainfo is not clean"; fi
echo "== desktop-file-validate"
out=$(desktop-file-validate "$contents"/usr/share/applications/*.desktop 2>&1) || complain "desktop-file-validate rejects the entry"
echo "${out:-(no message)}"
[[ -z $out ]] || complain "the desktop entry is not clean"
exit $status
