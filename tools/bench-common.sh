# Shared by the scripts that measure Tavlo beside collectd (bench-peer.sh,
# bench-devices.sh); sourced, never run. The caller sets `name` (its name
# for messages), `build` and `work`, and keeps the ids of what it starts in
# `pids`, which `bench_cleanup` ends.

# collectd-core, without its recommends (a whole set of plugins' libraries)
# and without starting its service.
bench_need_collectd() {
  dpkg-query -W -f='${Status}' collectd-core 2>/dev/null | grep -q "install ok installed" && return
  echo "$name: installing collectd-core"
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" env RUNLEVEL=1 apt-get install -y -qq --no-install-recommends collectd-core
}

bench_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# Starts the demo device on a free port, with any further options given,
# and sets `port`.
bench_start_device() {
  "$build/demo_device" --port 0 "$@" >"$work/device.out" 2>&1 &
  pids+=($!)
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/device.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "$name: the demo device did not start" >&2; cat "$work/device.out" >&2; exit 1; }
}

# Run time of all of a process's threads, in nanoseconds.
cpu_ns() {
  local t run rest s=0
  for t in /proc/"$1"/task/*/schedstat; do
    read -r run rest <"$t" 2>/dev/null || continue
    s=$((s + run))
  done
  echo "$s"
}
rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' /proc/"$1"/status; }

# collectd reading pages every 6 s with the curl plugin (the same match a
# Tavlo channel 1 makes) and writing each value with the csv plugin. Takes
# pairs of page name and URL; sets `collectd_pid`.
bench_start_collectd() {
  mkdir -p "$work/collectd/csv"
  {
    cat <<CONF
Hostname "bench"
FQDNLookup false
Interval 6
BaseDir "$work/collectd"
PIDFile "$work/collectd/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
LoadPlugin curl
LoadPlugin csv
<Plugin curl>
CONF
    while [ $# -ge 2 ]; do
      cat <<CONF
  <Page "$1">
    URL "$2"
    <Match>
      Regex "ABCD[0-9]{4}([-+][0-9]{4})"
      DSType "GaugeLast"
      Type "temperature"
      Instance "channel1"
    </Match>
  </Page>
CONF
      shift 2
    done
    cat <<CONF
</Plugin>
<Plugin csv>
  DataDir "$work/collectd/csv"
  StoreRates false
</Plugin>
CONF
  } >"$work/collectd/collectd.conf"
  collectd -f -C "$work/collectd/collectd.conf" >"$work/collectd/out.txt" 2>&1 &
  collectd_pid=$!
  pids+=("$collectd_pid")
}
