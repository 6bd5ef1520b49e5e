#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ (or
# $TAVLO_FUZZ_BUILD_DIR) and runs each for SECONDS (default 60), one after the
# other, at the lowest priority. Inputs that grow coverage are kept in
# fuzz/corpus/<target>/ of the build folder; a crashing input is written
# there as crash-* and ends the run of that target.
#   tools/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVLO_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_ini fuzz_color fuzz_page fuzz_http fuzz_http_reader fuzz_channel_regex fuzz_channel_json fuzz_record_datum)

"$root/tools/setup.sh"
# Only fuzzing needs clang and its fuzzer runtime, so they are installed here.
need=()
command -v clang++ >/dev/null || need+=(clang)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null || need+=(libclang-rt-dev)
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTAVLO_FUZZ=ON \
  "${launcher[@]}" >/dev/null
nice -n 19 cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

export QT_QPA_PLATFORM=offscreen
# Qt keeps caches for the whole run, which the leak check would report.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
status=0
for t in "${targets[@]}"; do
  corpus="$build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  echo "fuzz: $t for ${seconds}s"
  (cd "$corpus" && nice -n 19 "$build/fuzz/$t" -max_total_time="$seconds" -max_len=65536 -timeout=20 \
     -rss_limit_mb=4096 -print_final_stats=1 "$corpus") || status=1
done
exit $status
