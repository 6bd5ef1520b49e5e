#!/usr/bin/env bash
# Builds Tavlo, starts the demo device on 127.0.0.1:8080, then Tavlo, and
# stops the device when Tavlo ends. Without a display Tavlo runs under Xvfb.
# Tavlo keeps its data log and page copy in the current folder; run it from
# wherever those should go (TAVLO_RUN_DIR overrides; default: run/ in the
# checkout). Set TAVLO_NO_DEMO=1 to poll a real device instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVLO_BUILD_DIR:-$root/build}
"$root/tools/build.sh"
rundir=${TAVLO_RUN_DIR:-$root/run}
mkdir -p "$rundir"
cd "$rundir"

pids=()
tavlo_pid=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
# A stop request goes to Tavlo, which closes the normal way (flushing its
# data log); the device and Xvfb are stopped only after Tavlo has ended.
forward() {
  [ -n "$tavlo_pid" ] && kill -TERM "$tavlo_pid" 2>/dev/null || true
}
trap cleanup EXIT
trap forward TERM INT HUP

if [ "${TAVLO_NO_DEMO:-0}" != "1" ]; then
  "$build/demo_device" --port "${TAVLO_DEMO_PORT:-8080}" &
  pids+=($!)
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  display=:${TAVLO_XVFB_DISPLAY:-77}
  echo "run: no display found; starting Tavlo under Xvfb on $display (screenshot: DISPLAY=$display import -window root shot.png)"
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=$display
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
fi

echo "run: Tavlo is writing DtLgTavlo.txt and TmpFrmWeb.txt in $rundir; settings in $build/Tavloini.txt"
"$build/tavlo" &
tavlo_pid=$!
# wait returns early when a signal arrives; keep waiting until Tavlo is gone.
while kill -0 "$tavlo_pid" 2>/dev/null; do wait "$tavlo_pid" || true; done
