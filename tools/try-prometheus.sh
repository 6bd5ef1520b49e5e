#!/usr/bin/env bash
# Tries Tavlo's published metrics with a real Prometheus, all on 127.0.0.1 and
# all in a temporary folder: starts the demo device, a copy of Tavlo that
# polls it every 6 s and publishes on a free port, and a Prometheus of its own
# that scrapes Tavlo every 6 s. Waits for two scrapes, asks Prometheus's HTTP
# API for tavlo_reading_celsius and prints the answer, checks one scrape with
# `promtool check metrics`, then stops what it started.
#
# Installs Debian's prometheus package when prometheus is missing (it brings
# promtool). Without a display Tavlo runs on Qt's offscreen platform.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVLO_BUILD_DIR:-$root/build}
"$root/tools/build.sh" >/dev/null 2>&1 || { echo "try-prometheus: the build failed; see tools/build.sh" >&2; exit 1; }

missing=()
command -v prometheus >/dev/null && command -v promtool >/dev/null || missing+=(prometheus)
command -v curl >/dev/null || missing+=(curl)
command -v ss >/dev/null || missing+=(iproute2)
if [ ${#missing[@]} -gt 0 ]; then
  echo "try-prometheus: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # The package would start a system-wide service where it can; only this
  # script's own Prometheus is wanted.
  "${sudo_cmd[@]}" env RUNLEVEL=1 apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A port on 127.0.0.1 that nothing listens on now.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

device_port=$(free_port)
tavlo_port=$(free_port)
prom_port=$(free_port)
while [ "$tavlo_port" = "$device_port" ]; do tavlo_port=$(free_port); done
while [ "$prom_port" = "$device_port" ] || [ "$prom_port" = "$tavlo_port" ]; do prom_port=$(free_port); done

"$build/demo_device" --port "$device_port" >"$tmp/device.log" 2>&1 &
pids+=($!)

# Tavlo reads its settings beside its executable, so it runs from a copy.
mkdir -p "$tmp/tavlo" "$tmp/work"
cp "$build/tavlo" "$tmp/tavlo/tavlo"
printf '[MainElements]\r\nIPAddr=127.0.0.1:%s\r\nPage=index.htm\r\nHowOftenCrudeControl=1\r\n\r\n[Publish]\r\nPort=%s\r\nBind=127.0.0.1\r\n' \
  "$device_port" "$tavlo_port" >"$tmp/tavlo/Tavloini.txt"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
(cd "$tmp/work" && exec "$tmp/tavlo/tavlo") >"$tmp/tavlo.log" 2>&1 &
pids+=($!)

cat >"$tmp/prometheus.yml" <<EOF
global:
  scrape_interval: 6s
  evaluation_interval: 6s
scrape_configs:
  - job_name: tavlo
    static_configs:
      - targets: ['127.0.0.1:$tavlo_port']
EOF
prometheus --config.file="$tmp/prometheus.yml" --storage.tsdb.path="$tmp/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$tmp/prometheus.log" 2>&1 &
pids+=($!)
echo "try-prometheus: device on 127.0.0.1:$device_port, Tavlo publishing on 127.0.0.1:$tavlo_port," \
  "Prometheus on 127.0.0.1:$prom_port"

api="http://127.0.0.1:$prom_port/api/v1"
query() { curl -fsS --get "$api/query" --data-urlencode "query=$1"; }
scrapes=0
for _ in $(seq 60); do
  sleep 2
  scrapes=$(query 'count_over_time(up{job="tavlo"}[5m])' 2>/dev/null |
    sed -n 's/.*"value":\[[^,]*,"\([0-9]*\)".*/\1/p') || true
  [ "${scrapes:-0}" -ge 2 ] && break
done
if [ "${scrapes:-0}" -lt 2 ]; then
  echo "try-prometheus: Prometheus did not scrape Tavlo twice within two minutes" >&2
  tail -5 "$tmp/prometheus.log" "$tmp/tavlo.log" >&2
  exit 1
fi
echo "try-prometheus: Prometheus has scraped Tavlo $scrapes times; up = $(query 'up{job="tavlo"}' | sed -n 's/.*"value":\[[^,]*,"\([0-9]*\)".*/\1/p')"
echo "try-prometheus: tavlo_reading_celsius from Prometheus's HTTP API:"
query 'tavlo_reading_celsius'
echo
echo "try-prometheus: promtool check metrics on one scrape of http://127.0.0.1:$tavlo_port/metrics:"
curl -fsS "http://127.0.0.1:$tavlo_port/metrics" >"$tmp/scrape.txt"
if promtool check metrics <"$tmp/scrape.txt"; then echo "promtool: no problems found"; else exit 1; fi
