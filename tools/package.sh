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
lintian --fail-on error --tag-display-limit 0 "$deb"
