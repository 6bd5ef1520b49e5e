#!/usr/bin/env bash
# Builds Tavlo, its history viewer and the demo device (only those: tests and
# benchmarks are tools/test.sh's), starts the device on 127.0.0.1:8080, then
# Tavlo, and stops the device when Tavlo ends. Without a display Tavlo runs
# under an Xvfb of its own. When port 8080 is taken, the device takes a free
# port instead, says which, and Tavlo is pointed at it.
#
#   TAVLO_RUN_DIR       Tavlo's working folder: data log, page copy, journal,
#                       error log (default: run/ in the checkout)
#   TAVLO_DEMO_PORT     the demo device's port, refused when taken; Tavlo then
#                       polls that port, with settings kept in the run folder
#                       (Tavloini-demo.txt), so build/Tavloini.txt is left as
#                       it is
#   TAVLO_NO_DEMO=1     no demo device: Tavlo polls what its settings say
#   TAVLO_XVFB_DISPLAY  the display number for Xvfb; refused when in use
#                       (default: Xvfb picks a free one)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVLO_BUILD_DIR:-$root/build}
targets=(tavlo tavlo-history)
[ "${TAVLO_NO_DEMO:-0}" = "1" ] || targets+=(demo_device)
"$root/tools/build.sh" "${targets[@]}"
rundir=${TAVLO_RUN_DIR:-$root/run}
mkdir -p "$rundir"
rundir=$(cd "$rundir" && pwd)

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

settings=()
settings_shown="$build/Tavloini.txt"
# Starts the demo device on a port (0: a free one); demo_port is then the
# port it listens on, or empty when it could not listen (demo_said: why).
start_demo() {
  local out
  out=$(mktemp)
  "$build/demo_device" --port "$1" >"$out" 2>&1 &
  demo_pid=$!
  local announced=
  demo_port=
  for _ in $(seq 100); do
    announced=$(sed -n 's|.*page on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$out")
    [ -n "$announced" ] && break
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.05
  done
  demo_said=$(cat "$out")
  rm -f "$out"
  if [ -z "$announced" ]; then
    kill "$demo_pid" 2>/dev/null || true
    return 0
  fi
  pids+=("$demo_pid")
  demo_port=$announced
}

if [ "${TAVLO_NO_DEMO:-0}" != "1" ]; then
  port=${TAVLO_DEMO_PORT:-8080}
  case $port in '' | *[!0-9]*) echo "run: TAVLO_DEMO_PORT must be a port number" >&2; exit 2 ;; esac
  start_demo "$port"
  listening=$demo_port
  if [ -z "$listening" ]; then
    if [ -n "${TAVLO_DEMO_PORT:-}" ]; then
      echo "run: the demo device cannot listen on 127.0.0.1:$port, another program holds it" \
        "(ss -ltnp 'sport = :$port' names it); choose another TAVLO_DEMO_PORT, or leave it unset for a free one" >&2
      exit 1
    fi
    start_demo 0
    listening=$demo_port
    if [ -z "$listening" ]; then
      echo "run: the demo device could not start: ${demo_said:-no reason given}" >&2
      exit 1
    fi
    echo "run: port $port is taken by another program; the demo device listens on 127.0.0.1:$listening instead"
  fi
  if [ -n "${TAVLO_DEMO_PORT:-}" ] || [ "$listening" != "$port" ]; then
    port=$listening
    # A settings file of the run's own, made from the user's, pointing at the
    # demo device's port; Tavlo writes it back at close, not the user's.
    demo_ini="$rundir/Tavloini-demo.txt"
    [ -e "$demo_ini" ] || { [ -e "$build/Tavloini.txt" ] && cp "$build/Tavloini.txt" "$demo_ini" || : >"$demo_ini"; }
    awk -v host="127.0.0.1:$port" '
      BEGIN { done = 0 }
      /^\[/ { if (in_main && !done) { print "IPAddr=" host "\r"; done = 1 } in_main = ($0 ~ /^\[MainElements\]/) }
      in_main && /^IPAddr=/ { if (!done) print "IPAddr=" host "\r"; done = 1; next }
      { print }
      END { if (!done) { if (!in_main) print "[MainElements]\r"; print "IPAddr=" host "\r" } }' "$demo_ini" >"$demo_ini.new"
    mv "$demo_ini.new" "$demo_ini"
    settings=(--settings "$demo_ini")
    settings_shown="$demo_ini (pointing at 127.0.0.1:$port)"
  fi
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if [ -n "${TAVLO_XVFB_DISPLAY:-}" ]; then
    n=${TAVLO_XVFB_DISPLAY#:}
    case $n in '' | *[!0-9]*) echo "run: TAVLO_XVFB_DISPLAY must be a display number" >&2; exit 2 ;; esac
    # Drawing on somebody else's X server by mistake is worse than not starting.
    if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then
      echo "run: display :$n is already in use; choose another TAVLO_XVFB_DISPLAY, or leave it unset for a free one" >&2
      exit 1
    fi
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    pids+=("$xvfb_pid")
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    display=$n
  else
    # Xvfb picks a free display and names it once it is ready.
    dfile=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dfile" >/dev/null 2>&1 &
    xvfb_pid=$!
    pids+=("$xvfb_pid")
    display=
    for _ in $(seq 100); do
      display=$(head -n1 "$dfile" 2>/dev/null || true)
      [ -n "$display" ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    rm -f "$dfile"
  fi
  if [ -z "$display" ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "run: Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=:$display
  echo "run: no display found; starting Tavlo under Xvfb on $DISPLAY (screenshot: DISPLAY=$DISPLAY import -window root shot.png)"
fi

echo "run: Tavlo is writing DtLgTavlo.txt and TmpFrmWeb.txt in $rundir; settings in $settings_shown"
"$build/tavlo" --dir "$rundir" "${settings[@]}" &
tavlo_pid=$!
# wait returns early when a signal arrives; keep waiting until Tavlo is gone.
while kill -0 "$tavlo_pid" 2>/dev/null; do wait "$tavlo_pid" || true; done
