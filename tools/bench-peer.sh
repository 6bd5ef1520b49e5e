#!/usr/bin/env bash
# Tavlo beside collectd (curl plugin + csv writer, from collectd-core), both
# polling the same demo device page on 127.0.0.1 every 6 s for the same
# minutes. Prints, for each, the polls made, CPU per poll and resident
# memory, and the ratio of the CPU per poll. Not part of the test run.
#
#   tools/bench-peer.sh [MINUTES [WARMUP_SECONDS]]   (default 5 and 30)
#
# Four programs are measured at once:
#   - collectd, reading the page every 6 s;
#   - tavlo --headless fetching on every cycle: no window, no X server;
#   - Tavlo fetching on every cycle (HowOftenCrudeControl=1), under an Xvfb
#     of its own, so its painting is real painting;
#   - Tavlo with the default settings (a fetch every third cycle), under
#     another Xvfb: the cost of a Tavlo left running, as CPU %.
# Each Tavlo runs from a copy of the executable in a temporary folder, with
# the settings file written there; nothing of the checkout is touched.
#
#   TAVLO_COMPARE=PATH          also runs that tavlo executable (another build,
#                               say the one before a change) fetching on every
#                               cycle under an Xvfb of its own, in the same run,
#                               with its ratio to the same floor
#   TAVLO_BENCH_SCREENSHOT=PNG  a picture of the fetch-every-cycle Tavlo's
#                               screen at the end of the run (and of the
#                               TAVLO_COMPARE one's, in PNG less .png plus
#                               -compare.png)
#
# Beside them, the floor any Qt Widgets program stands on here
# (bench/peer_floor.cpp, each under an Xvfb of its own): a window with one
# label woken every 6 s that changes nothing, that changes the label's text,
# and that also makes one blocking libcurl GET of the same page and appends a
# CSV line, as a plain poller would.
# For the first minutes of a run every poll's new line gives a pane's scroll
# bar a look it has not shown before; a warm-up of 600 s measures the steady
# state a run of weeks spends its time in.
# CPU is counted after the warm-up, from the per-thread run times
# of /proc/PID/task/*/schedstat (nanoseconds); the X servers' CPU is shown
# beside, as is the machine's load.
#
# The script starts only its own processes and ends them by process id.
set -euo pipefail
minutes=${1:-5}
warmup=${2:-30}
usage() { echo "usage: $0 [MINUTES [WARMUP_SECONDS]]" >&2; exit 2; }
case $minutes in '' | *[!0-9]* | 0) usage ;; esac
case $warmup in '' | *[!0-9]*) usage ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVLO_BUILD_DIR:-$root/build}

name=bench-peer
# shellcheck source=tools/bench-common.sh
. "$root/tools/bench-common.sh"
bench_need_collectd
[ -x "$build/tavlo" ] && [ -x "$build/demo_device" ] && [ -x "$build/bench/tavlo_peer_floor" ] || "$root/tools/build.sh"

work=$(mktemp -d /tmp/tavlo-bench-peer.XXXXXX)
pids=()
trap bench_cleanup EXIT
trap 'exit 130' INT TERM HUP

# --- the device ---
bench_start_device
url="http://127.0.0.1:$port/index.htm"

# --- an X server of its own for each Tavlo; Xvfb picks a free display ---
start_xvfb() {  # $1: name; sets xvfb_pid, display
  local f="$work/$1.display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$f" >/dev/null 2>&1 &
  xvfb_pid=$!
  pids+=("$xvfb_pid")
  display=
  for _ in $(seq 100); do
    display=$(head -n1 "$f" 2>/dev/null || true)
    [ -n "$display" ] && break
    sleep 0.1
  done
  [ -n "$display" ] || { echo "bench-peer: Xvfb did not start" >&2; exit 1; }
}

# --- Tavlo, from a copy of the executable beside its own settings file ---
start_tavlo() {  # $1: name, $2: extra settings line, [$3: executable]; sets tavlo_pid
  local dir="$work/$1"
  mkdir -p "$dir/run"
  cp "${3:-$build/tavlo}" "$dir/tavlo"
  printf '[MainElements]\r\nIPAddr=127.0.0.1:%s\r\nPage=index.htm\r\n%s' "$port" "$2" >"$dir/Tavloini.txt"
  start_xvfb "$1"
  (cd "$dir/run" && DISPLAY=":$display" exec "$dir/tavlo") >"$dir/out.txt" 2>&1 &
  tavlo_pid=$!
  pids+=("$tavlo_pid")
}
start_tavlo every $'HowOftenCrudeControl=1\r\n'
every_pid=$tavlo_pid every_x=$xvfb_pid every_display=$display
compare=${TAVLO_COMPARE:-}
compare_pid= compare_x= compare_display=
if [ -n "$compare" ]; then
  [ -x "$compare" ] || { echo "bench-peer: TAVLO_COMPARE=$compare is not an executable" >&2; exit 2; }
  start_tavlo compare $'HowOftenCrudeControl=1\r\n' "$compare"
  compare_pid=$tavlo_pid compare_x=$xvfb_pid compare_display=$display
fi
start_tavlo default ""
default_pid=$tavlo_pid default_x=$xvfb_pid

# --- Tavlo headless: no X server at all; its folders on the command line ---
mkdir -p "$work/headless/run"
printf '[MainElements]\r\nIPAddr=127.0.0.1:%s\r\nPage=index.htm\r\nHowOftenCrudeControl=1\r\n' "$port" >"$work/headless/Tavloini.txt"
"$build/tavlo" --headless --dir "$work/headless/run" --settings "$work/headless/Tavloini.txt" >"$work/headless/out.txt" 2>&1 &
headless_pid=$!
pids+=("$headless_pid")

# --- the floor: a bare Qt window, woken every 6 s ---
start_floor() {  # $1: mode; sets floor_pid
  local dir="$work/floor-$1"
  mkdir -p "$dir"
  start_xvfb "floor-$1"
  local args=("$1")
  [ "$1" = label-fetch ] && args+=("$url")
  (cd "$dir" && DISPLAY=":$display" exec "$build/bench/tavlo_peer_floor" "${args[@]}") >"$dir/out.txt" 2>&1 &
  floor_pid=$!
  pids+=("$floor_pid")
}
start_floor wake
wake_pid=$floor_pid
start_floor label
label_pid=$floor_pid
start_floor label-fetch
fetch_pid=$floor_pid

# --- collectd: the curl plugin reads the page, the csv plugin writes ---
bench_start_collectd device "$url"

# --- what is read from /proc ---
threads() { ls /proc/"$1"/task | wc -l; }
# collectd: one csv row per value read.
collectd_rows() {
  local n=0 f c
  for f in "$work"/collectd/csv/bench/curl-device/temperature-channel1-*; do
    [ -e "$f" ] || continue
    c=$(($(wc -l <"$f") - 1))
    n=$((n + c))
  done
  echo "$n"
}
# Tavlo: the page copy is replaced by every successful fetch.
page_stamp() { stat -c '%i %.9Y' "$work/$1/run/TmpFrmWeb.txt" 2>/dev/null || echo none; }

for p in $every_pid $compare_pid $default_pid $headless_pid $collectd_pid $wake_pid $label_pid $fetch_pid; do
  kill -0 "$p" 2>/dev/null || { echo "bench-peer: a program ended early:" >&2; cat "$work"/*/out.txt >&2; exit 1; }
done
echo "bench-peer: $url, $minutes min after ${warmup} s of warm-up; load average $(cut -d' ' -f1-3 /proc/loadavg)"
sleep "$warmup"

all=("$every_pid" "$default_pid" "$headless_pid" "$collectd_pid" "$every_x" "$default_x" "$wake_pid" "$label_pid" "$fetch_pid")
[ -z "$compare_pid" ] || all+=("$compare_pid" "$compare_x")
declare -A cpu0 rss0 rssmax rssmin thr0
for p in "${all[@]}"; do
  cpu0[$p]=$(cpu_ns "$p")
  rss0[$p]=$(rss_kb "$p")
  rssmax[$p]=${rss0[$p]}
  rssmin[$p]=${rss0[$p]}
  thr0[$p]=$(threads "$p")
done
rows0=$(collectd_rows)
floor_rows() { local f="$work/floor-label-fetch/floor.csv"; [ -e "$f" ] && wc -l <"$f" || echo 0; }
floor_rows0=$(floor_rows)
stamp_every=$(page_stamp every) stamp_default=$(page_stamp default) stamp_headless=$(page_stamp headless)
stamp_compare=$(page_stamp compare)
polls_every=0 polls_default=0 polls_headless=0 polls_compare=0
t0=$(date +%s%N)
end=$((t0 + minutes * 60 * 1000000000))
# Once a second: the memory of each, and every new page copy of each Tavlo
# (its fetches are 6 s apart, so none is missed).
while [ "$(date +%s%N)" -lt "$end" ]; do
  sleep 1
  for p in "${all[@]}"; do
    r=$(rss_kb "$p")
    [ -n "$r" ] || { echo "bench-peer: process $p ended during the run" >&2; exit 1; }
    [ "$r" -gt "${rssmax[$p]}" ] && rssmax[$p]=$r
    [ "$r" -lt "${rssmin[$p]}" ] && rssmin[$p]=$r
  done
  s=$(page_stamp every)
  [ "$s" != "$stamp_every" ] && { polls_every=$((polls_every + 1)); stamp_every=$s; }
  s=$(page_stamp default)
  [ "$s" != "$stamp_default" ] && { polls_default=$((polls_default + 1)); stamp_default=$s; }
  s=$(page_stamp headless)
  [ "$s" != "$stamp_headless" ] && { polls_headless=$((polls_headless + 1)); stamp_headless=$s; }
  if [ -n "$compare_pid" ]; then
    s=$(page_stamp compare)
    [ "$s" != "$stamp_compare" ] && { polls_compare=$((polls_compare + 1)); stamp_compare=$s; }
  fi
done
t1=$(date +%s%N)
declare -A cpu rss1
for p in "${all[@]}"; do
  cpu[$p]=$(($(cpu_ns "$p") - ${cpu0[$p]}))
  rss1[$p]=$(rss_kb "$p")
  [ "$(threads "$p")" -eq "${thr0[$p]}" ] || echo "bench-peer: note: process $p changed its thread count; a thread that ended took its run time with it"
done
polls_collectd=$(($(collectd_rows) - rows0))
polls_fetch=$(($(floor_rows) - floor_rows0))
wall_ns=$((t1 - t0))
# The other two floor programs count nothing; their timer ticks every 6 s.
ticks=$((wall_ns / 6000000000))

if [ -n "${TAVLO_BENCH_SCREENSHOT:-}" ]; then
  [ -x "$build/bench/tavlo_screen_grab" ] || cmake --build "$build" --target tavlo_screen_grab >/dev/null
  DISPLAY=":$every_display" "$build/bench/tavlo_screen_grab" "$TAVLO_BENCH_SCREENSHOT" &&
    echo "bench-peer: the screen of the fetch-every-cycle Tavlo is in $TAVLO_BENCH_SCREENSHOT"
  if [ -n "$compare_pid" ]; then
    shot=${TAVLO_BENCH_SCREENSHOT%.png}-compare.png
    DISPLAY=":$compare_display" "$build/bench/tavlo_screen_grab" "$shot" &&
      echo "bench-peer: the screen of the TAVLO_COMPARE Tavlo is in $shot"
  fi
fi
# Tavlo closes the normal way on SIGTERM; the others are just stopped.
kill -TERM "$every_pid" $compare_pid "$default_pid" "$headless_pid" "$wake_pid" "$label_pid" "$fetch_pid" 2>/dev/null || true

row() {  # name pid polls
  awk -v name="$1" -v cpu="${cpu[$2]}" -v polls="$3" -v wall="$wall_ns" \
      -v r0="${rss0[$2]}" -v rmin="${rssmin[$2]}" -v rmax="${rssmax[$2]}" -v r1="${rss1[$2]}" 'BEGIN {
    per = polls > 0 ? sprintf("%8.3f", cpu / polls / 1e6) : "       -"
    printf "%-34s %6s %10.1f %s %8.3f %6.1f %6.1f %6.1f %6.1f\n", name, polls == "" ? "-" : polls, cpu / 1e6, per,
           100 * cpu / wall, r0 / 1024, rmin / 1024, rmax / 1024, r1 / 1024 }'
}
echo
printf '%-34s %6s %10s %8s %8s %6s %6s %6s %6s\n' "" polls "CPU ms" "ms/poll" "CPU %" "RSS0" "min" "max" "end MB"
row "collectd curl + csv" "$collectd_pid" "$polls_collectd"
row "Tavlo, fetch every cycle" "$every_pid" "$polls_every"
row "  its Xvfb" "$every_x" "$polls_every"
if [ -n "$compare_pid" ]; then
  row "TAVLO_COMPARE, fetch every cycle" "$compare_pid" "$polls_compare"
  row "  its Xvfb" "$compare_x" "$polls_compare"
fi
row "Tavlo, default settings" "$default_pid" "$polls_default"
row "  its Xvfb" "$default_x" "$polls_default"
row "tavlo --headless, every cycle" "$headless_pid" "$polls_headless"
echo "the floor: a bare Qt window, woken every 6 s"
row "  changing nothing" "$wake_pid" "$ticks"
row "  changing one label" "$label_pid" "$ticks"
row "  + a curl GET and a CSV line" "$fetch_pid" "$polls_fetch"
echo
awk -v a="${cpu[$every_pid]}" -v pa="$polls_every" -v b="${cpu[$collectd_pid]}" -v pb="$polls_collectd" \
    -v ax="${cpu[$every_x]}" 'BEGIN {
  if (pa == 0 || pb == 0 || b == 0) { print "ratio: no polls or no CPU to compare"; exit }
  printf "ratio of CPU per poll, Tavlo / collectd: %.2f (with its X server: %.2f)\n", (a / pa) / (b / pb), ((a + ax) / pa) / (b / pb) }'
awk -v a="${cpu[$headless_pid]}" -v pa="$polls_headless" -v b="${cpu[$collectd_pid]}" -v pb="$polls_collectd" 'BEGIN {
  if (pa == 0 || pb == 0 || b == 0) exit
  printf "ratio of CPU per poll, tavlo --headless / collectd: %.2f\n", (a / pa) / (b / pb) }'
awk -v f="${cpu[$fetch_pid]}" -v pf="$polls_fetch" -v l="${cpu[$label_pid]}" -v b="${cpu[$collectd_pid]}" -v pb="$polls_collectd" \
    -v a="${cpu[$every_pid]}" -v pa="$polls_every" -v t="$ticks" 'BEGIN {
  if (pf == 0 || pb == 0 || b == 0 || pa == 0 || t == 0) exit
  printf "ratio of the floor to collectd: label %.2f, label + GET %.2f; Tavlo / the label + GET floor: %.2f\n",
         (l / t) / (b / pb), (f / pf) / (b / pb), (a / pa) / (f / pf) }'
if [ -n "$compare_pid" ]; then
  awk -v f="${cpu[$fetch_pid]}" -v pf="$polls_fetch" -v c="${cpu[$compare_pid]}" -v pc="$polls_compare" \
      -v a="${cpu[$every_pid]}" -v pa="$polls_every" 'BEGIN {
    if (pf == 0 || pc == 0 || pa == 0) exit
    printf "TAVLO_COMPARE / the label + GET floor: %.2f; Tavlo / TAVLO_COMPARE: %.2f\n", (c / pc) / (f / pf), (a / pa) / (c / pc) }'
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
for p in "$every_pid" $compare_pid "$default_pid" "$headless_pid" "$wake_pid" "$label_pid" "$fetch_pid"; do
  for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
done
