#!/usr/bin/env bash
# What the framework costs over WebKitGTK itself: start-to-load-finished time and the memory of
# all processes, for one window on one page, through our App versus a bare web view, alternating
# runs on a private display and bus. Usage: window_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build="${1:?build directory}"
runs="${2:-5}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench="$build/src-desktop/src/platform/platform_window_bench"
cmake --build "$build" --target platform_window_bench >/dev/null
"$here/../tests/gui-session.sh" bash -c '
  for i in $(seq '"$runs"'); do "'"$bench"'" bare; "'"$bench"'" framework; done' 2>/dev/null |
  awk '
    { t[$1] = t[$1] " " $2; r[$1] = r[$1] " " $3; p[$1] = p[$1] " " $4 }
    function median(list,   a, n, i, j, x) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {
      tb = median(t["bare"]); tf = median(t["framework"])
      rb = median(r["bare"]); rf = median(r["framework"])
      pb = median(p["bare"]); pf = median(p["framework"])
      printf "load finished   bare %7.1f ms   framework %7.1f ms   ratio %.2f\n", tb, tf, tf / tb
      printf "RSS, all procs  bare %7.1f MiB  framework %7.1f MiB  ratio %.2f\n", rb / 1024, rf / 1024, rf / rb
      printf "PSS, all procs  bare %7.1f MiB  framework %7.1f MiB  ratio %.2f\n", pb / 1024, pf / 1024, pf / pb
    }'
