#!/usr/bin/env bash
# Builds the Debian package build/tavlo_<version>_<arch>.deb with CPack: the
# programs, desktop entries, icon, metainfo and the user unit tavlo@.service,
# with the dependencies dpkg-shlibdeps finds. lintian checks it; an error
# fails the script. Builds only what goes into the package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVLO_BUILD_DIR:-$root/build}
"$root/tools/build.sh" tavlo tavlo-history demo_device
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/tavlo_*.deb | head -n1)
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends
# --fail-on error: warnings (no manual page, for one) are reported, not fatal.
# The programs are built with dpkg-buildflags' hardening (CMakeLists.txt,
# TAVLO_HARDENING): any hardening tag, even an informational one, fails.
report=$(lintian --fail-on error --display-info --tag-display-limit 0 "$deb") || { echo "$report"; exit 1; }
echo "$report"
if grep -q 'hardening-' <<<"$report"; then
  echo "package.sh: the programs lack the distribution's hardening" >&2
  exit 1
fi
