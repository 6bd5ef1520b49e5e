#!/usr/bin/env bash
# Many devices in one headless Tavlo beside collectd with as many page
# blocks, both reading the same pages of one local demo device every 6 s for
# the same minutes. Prints, for each, the fetches made, CPU per fetch and
# resident memory, and the ratio of the CPU per fetch. Not part of the test
# run.
#
#   tools/bench-devices.sh [DEVICES [MINUTES [WARMUP_SECONDS]]]   (default 100, 3 and 30)
#
# Tavlo gets DEVICES-1 device files in devices/ (Every=6) and the first
# device in Tavloini.txt (a fetch every 6 s cycle), so both programs read
# DEVICES pages. CPU is counted after the warm-up from the per-thread run
# times of /proc/PID/task/*/schedstat; a fetch is a record line in a data log
# or its journal for Tavlo, a csv row for collectd. The script starts only
# its own processes and ends them by process id.
#
#   TAVLO_COMPARE=PATH   also runs that tavlo executable (another build, say
#                        the one before a change) with the same devices in a
#                        folder of its own, in the same run, with its ratio
#                        to the same collectd
#   DEVICE_KEEPALIVE=S   the demo device keeps idle connections S seconds
#                        (its default is 5 s, less than the 6 s between two
#                        fetches of a page, so that both programs connect
#                        anew for every fetch); 30 lets both keep theirs
set -euo pipefail
devices=${1:-100}
minutes=${2:-3}
warmup=${3:-30}
usage() { echo "usage: $0 [DEVICES [MINUTES [WARMUP_SECONDS]]]" >&2; exit 2; }
for n in "$devices" "$minutes"; do case $n in '' | *[!0-9]* | 0) usage ;; esac; done
case $warmup in '' | *[!0-9]*) usage ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVLO_BUILD_DIR:-$root/build}

name=bench-devices
# shellcheck source=tools/bench-common.sh
. "$root/tools/bench-common.sh"
bench_need_collectd
[ -x "$build/tavlo" ] && [ -x "$build/demo_device" ] || "$root/tools/build.sh" tavlo demo_device

work=$(mktemp -d /tmp/tavlo-bench-devices.XXXXXX)
pids=()
trap bench_cleanup EXIT
trap 'exit 130' INT TERM HUP

keepalive=${DEVICE_KEEPALIVE:-}
case $keepalive in *[!0-9]*) usage ;; esac
bench_start_device ${keepalive:+--keep-alive "$keepalive"}

# --- Tavlo: the first device and DEVICES-1 device files, one page each ---
# start_tavlo FOLDER EXECUTABLE: sets tavlo_pid.
start_tavlo() {
  local dir=$work/$1 i
  mkdir -p "$dir/devices" "$dir/run"
  cp "$2" "$dir/tavlo"
  printf '[MainElements]\r\nIPAddr=127.0.0.1:%s\r\nPage=p0/index.htm\r\nHowOftenCrudeControl=1\r\n' "$port" \
    >"$dir/Tavloini.txt"
  for i in $(seq 1 $((devices - 1))); do
    printf '[MainElements]\r\nIPAddr=127.0.0.1:%s\r\nPage=p%s/index.htm\r\nEvery=6\r\n' "$port" "$i" \
      >"$dir/devices/d$i.ini"
  done
  (cd "$dir" && exec ./tavlo --headless --settings Tavloini.txt --dir run) >"$dir/out.txt" 2>&1 &
  tavlo_pid=$!
  pids+=("$tavlo_pid")
}
compare=${TAVLO_COMPARE:-}
compare_pid=
if [ -n "$compare" ]; then
  [ -x "$compare" ] || { echo "$name: TAVLO_COMPARE=$compare is not an executable" >&2; exit 2; }
  start_tavlo compare "$compare"
  compare_pid=$tavlo_pid
fi
start_tavlo tavlo "$build/tavlo"

# --- collectd: a page block per page ---
pages=()
for i in $(seq 0 $((devices - 1))); do pages+=("d$i" "http://127.0.0.1:$port/p$i/index.htm"); done
bench_start_collectd "${pages[@]}"

collectd_rows() {
  local n=0 f
  for f in "$work"/collectd/csv/bench/curl-d*/temperature-channel1-*; do
    [ -e "$f" ] || continue
    n=$((n + $(wc -l <"$f") - 1))
  done
  echo "$n"
}
# A record line of channel 1 in any data log or journal of a Tavlo's run.
tavlo_records() {
  local dir=$work/${1:-tavlo}/run
  cat "$dir"/DtLgTavlo.txt* "$dir"/*/DtLgTavlo.txt* 2>/dev/null |
    grep -acE '^[0-9]{2}[1-9a-c][0-9]{2}[a-x][0-9]{2},1,' || true
}

echo "bench-devices: $devices pages on 127.0.0.1:$port${keepalive:+ (idle connections kept $keepalive s)}, $minutes min after ${warmup} s of warm-up;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
sleep "$warmup"
for p in $tavlo_pid $compare_pid $collectd_pid; do
  kill -0 "$p" 2>/dev/null || { echo "bench-devices: a program ended early:" >&2; cat "$work"/*/out.txt >&2; exit 1; }
done
# The GUI thread's share: the thread that hears every device.
main_ns() { local run rest; read -r run rest </proc/"$1"/task/"$1"/schedstat; echo "$run"; }
t_cpu0=$(cpu_ns $tavlo_pid) c_cpu0=$(cpu_ns $collectd_pid) t_main0=$(main_ns $tavlo_pid)
t_rec0=$(tavlo_records) c_rows0=$(collectd_rows)
x_cpu0=0 x_rec0=0 x_rss=0 x_main0=0
[ -z "$compare_pid" ] || { x_cpu0=$(cpu_ns $compare_pid); x_rec0=$(tavlo_records compare); x_main0=$(main_ns $compare_pid); }
t_rss=0 c_rss=0
end=$((SECONDS + minutes * 60))
while [ $SECONDS -lt $end ]; do
  r=$(rss_kb $tavlo_pid); [ "$r" -gt "$t_rss" ] && t_rss=$r
  r=$(rss_kb $collectd_pid); [ "$r" -gt "$c_rss" ] && c_rss=$r
  [ -z "$compare_pid" ] || { r=$(rss_kb $compare_pid); [ "$r" -gt "$x_rss" ] && x_rss=$r; }
  sleep 5
done
t_cpu=$(($(cpu_ns $tavlo_pid) - t_cpu0)) c_cpu=$(($(cpu_ns $collectd_pid) - c_cpu0))
t_main=$(($(main_ns $tavlo_pid) - t_main0))
t_fetch=$(($(tavlo_records) - t_rec0)) c_fetch=$(($(collectd_rows) - c_rows0))
[ "$t_fetch" -gt 0 ] && [ "$c_fetch" -gt 0 ] || { echo "bench-devices: no fetches counted" >&2; exit 1; }
if [ -n "$compare_pid" ]; then
  x_cpu=$(($(cpu_ns $compare_pid) - x_cpu0)) x_fetch=$(($(tavlo_records compare) - x_rec0))
  x_main=$(($(main_ns $compare_pid) - x_main0))
  [ "$x_fetch" -gt 0 ] || { echo "bench-devices: no fetches counted for TAVLO_COMPARE" >&2; exit 1; }
fi
printf '%-28s %8s %14s %10s\n' "" fetches "CPU per fetch" "RSS max"
printf '%-28s %8d %11.3f ms %7.1f MB\n' "collectd, $devices page blocks" "$c_fetch" \
  "$(echo "$c_cpu / $c_fetch / 1000000" | bc -l)" "$(echo "$c_rss / 1024" | bc -l)"
printf '%-28s %8d %11.3f ms %7.1f MB\n' "tavlo --headless, $devices devices" "$t_fetch" \
  "$(echo "$t_cpu / $t_fetch / 1000000" | bc -l)" "$(echo "$t_rss / 1024" | bc -l)"
printf '%-28s %8s %11.3f ms\n' "  of it its GUI thread" "" "$(echo "$t_main / $t_fetch / 1000000" | bc -l)"
if [ -n "$compare_pid" ]; then
  printf '%-28s %8d %11.3f ms %7.1f MB\n' "TAVLO_COMPARE, $devices devices" "$x_fetch" \
    "$(echo "$x_cpu / $x_fetch / 1000000" | bc -l)" "$(echo "$x_rss / 1024" | bc -l)"
  printf '%-28s %8s %11.3f ms\n' "  of it its GUI thread" "" "$(echo "$x_main / $x_fetch / 1000000" | bc -l)"
  printf 'ratio TAVLO_COMPARE / collectd: %.2f; Tavlo / TAVLO_COMPARE: %.2f\n' \
    "$(echo "($x_cpu / $x_fetch) / ($c_cpu / $c_fetch)" | bc -l)" "$(echo "($t_cpu / $t_fetch) / ($x_cpu / $x_fetch)" | bc -l)"
fi
printf 'ratio (Tavlo / collectd), CPU per fetch: %.2f; memory limit for %d devices: %.1f MB\n' \
  "$(echo "($t_cpu / $t_fetch) / ($c_cpu / $c_fetch)" | bc -l)" "$devices" "$(echo "33 + 0.25 * $devices" | bc -l)"
