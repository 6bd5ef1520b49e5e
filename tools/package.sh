#!/usr/bin/env bash
# Builds the Debian packages build/tavlo_<version>_<arch>.deb (the programs,
# desktop entries, icon, metainfo, MIME type, manual pages and the user unit
# tavlo@.service) and build/tavlo-demo-device_<version>_<arch>.deb with
# CPack, with the dependencies dpkg-shlibdeps finds. lintian checks both at
# --pedantic; an error or a warning fails the script, and so does any
# hardening tag. Builds only what goes into the packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVLO_BUILD_DIR:-$root/build}
"$root/tools/build.sh" tavlo tavlo-history demo_device
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$(ls -t "$build"/tavlo_*.deb | head -n1)" "$(ls -t "$build"/tavlo-demo-device_*.deb | head -n1)")
for deb in "${debs[@]}"; do
  echo "package: $deb"
  dpkg-deb --field "$deb" Package Version Architecture Depends
done
# The programs are built with dpkg-buildflags' hardening (CMakeLists.txt,
# TAVLO_HARDENING): any hardening tag, even an informational one, fails.
report=$(lintian --pedantic --fail-on error,warning --display-info --tag-display-limit 0 "${debs[@]}") ||
  { echo "$report"; exit 1; }
echo "$report"
if grep -q 'hardening-' <<<"$report"; then
  echo "package.sh: the programs lack the distribution's hardening" >&2
  exit 1
fi
