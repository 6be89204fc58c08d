#!/usr/bin/env bash
# Times the private cluster's creation (plan_database with initdb) and the schema step
# (setup_database: database, extension, migrate, token) against the same steps done by hand with
# PostgreSQL's own tools and the stand-in console's administration tool, in the same script.
# Reports the median of N runs of each and our overhead in per cent.
#   scripts/bench/db_cluster.sh            (build folder: $BM_BUILD_DIR, else ./build)
#   N=9 scripts/bench/db_cluster.sh
set -euo pipefail
root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BM_BUILD_DIR:-$root_dir/build}"
if [ "$(id -u)" -eq 0 ]; then
  exec setpriv --reuid=bmuser --regid=bmuser --init-groups env HOME=/home/bmuser \
    BM_BUILD_DIR="$build" N="${N:-5}" bash "${BASH_SOURCE[0]}"
fi
N="${N:-5}"
driver="$build/src-desktop/src/prepare/prepare_db_bench"
runtime="$build/console/runtime"
admin="$runtime/bin/brindlemoorix-admin"
bin="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)"
[ -x "$driver" ] || { echo "build prepare_db_bench and console_runtime first ($driver)" >&2; exit 1; }

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
work="$(mktemp -d)"
server=""
cleanup() { [ -n "$server" ] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

start_server() {  # data_dir port password
  "$bin/postgres" -D "$1" >"$1.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    PGPASSWORD="$3" "$bin/psql" -h 127.0.0.1 -p "$2" -U brindlemoorix -d postgres -qAt -c 'SELECT 1' \
      >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "server did not start" >&2; exit 1
}
stop_server() { kill -INT "$server"; wait "$server" || true; server=""; }

manual_create() {  # state_root
  local r="$1" pw
  mkdir -p "$r/logs/tasks" "$r/run"
  pw="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  (umask 077; printf '%s\n' "$pw" > "$r/postgres.pw.tmp")
  LC_ALL=C "$bin/initdb" -D "$r/pgdata" -U brindlemoorix --auth=scram-sha-256 -E UTF8 --no-locale \
    --pwfile="$r/postgres.pw.tmp" >>"$r/logs/postgres-setup.log" 2>&1
  rm -f "$r/postgres.pw.tmp"
  printf "\n# Brindlemoorix private cluster (desktop)\nlisten_addresses = '127.0.0.1'\nport = 5433\nunix_socket_directories = ''\n" \
    >> "$r/pgdata/postgresql.conf"
  (umask 077; printf 'PGPORT=5433\nPGPASSWORD=%s\nDATABASE_URL=postgresql://brindlemoorix:%s@127.0.0.1:5433/brindlemoorix\n' \
    "$pw" "$pw" > "$r/postgres.env")
}

manual_setup() {  # state_root
  local r="$1" pw
  pw="$(sed -n 's/^PGPASSWORD=//p' "$r/postgres.env")"
  local q=("$bin/psql" -h 127.0.0.1 -p 5433 -U brindlemoorix -v ON_ERROR_STOP=1 -qAt)
  if [ "$(PGPASSWORD="$pw" "${q[@]}" -d postgres -c "SELECT 1 FROM pg_database WHERE datname = 'brindlemoorix'")" != 1 ]; then
    PGPASSWORD="$pw" "${q[@]}" -d postgres -c 'CREATE DATABASE brindlemoorix' >>"$r/logs/postgres-setup.log" 2>&1
  fi
  PGPASSWORD="$pw" "${q[@]}" -d brindlemoorix -c 'CREATE EXTENSION IF NOT EXISTS vector' >>"$r/logs/postgres-setup.log" 2>&1
  local env=(env VAULT_FILE="$r/vault.json.enc" VAULT_KEY_FILE="$r/vault.key"
             DATABASE_URL="postgresql://brindlemoorix:$pw@127.0.0.1:5433/brindlemoorix")
  (cd "$r" && "${env[@]}" "$admin" migrate >/dev/null) || [ $? -eq 3 ]
  if ! "${env[@]}" "$admin" vault get global/INTERNAL_API_TOKEN --reveal >/dev/null 2>&1; then
    head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' | "${env[@]}" "$admin" vault set global/INTERNAL_API_TOKEN --stdin --backend=file
  fi
}

declare -a app_create app_setup app_again hand_create hand_setup hand_again
for i in $(seq "$N"); do
  a="$work/app$i"; h="$work/hand$i"; mkdir -p "$a" "$h"
  t=$(now_ms); "$driver" plan "$a" "$bin" "$runtime" >/dev/null; app_create+=($(( $(now_ms) - t )))
  start_server "$a/pgdata" 5433 "$(sed -n 's/^PGPASSWORD=//p' "$a/postgres.env")"
  t=$(now_ms); "$driver" setup "$a" "$bin" "$runtime" >/dev/null; app_setup+=($(( $(now_ms) - t )))
  t=$(now_ms); "$driver" setup "$a" "$bin" "$runtime" >/dev/null; app_again+=($(( $(now_ms) - t )))
  stop_server

  t=$(now_ms); manual_create "$h"; hand_create+=($(( $(now_ms) - t )))
  start_server "$h/pgdata" 5433 "$(sed -n 's/^PGPASSWORD=//p' "$h/postgres.env")"
  t=$(now_ms); manual_setup "$h"; hand_setup+=($(( $(now_ms) - t )))
  t=$(now_ms); manual_setup "$h"; hand_again+=($(( $(now_ms) - t )))
  stop_server
done

report() {  # name app[] hand[]
  local app hand
  app=$(printf '%s\n' "${@:2:$N}" | median)
  hand=$(printf '%s\n' "${@:$((N + 2)):$N}" | median)
  awk -v n="$1" -v a="$app" -v h="$hand" 'BEGIN {printf "%-34s app %7.1f ms   by hand %7.1f ms   overhead %+6.1f%%\n", n, a, h, (a-h)*100/h}'
}
echo "PostgreSQL $("$bin/postgres" -V | awk '{print $3}'), median of $N runs"
report "fresh cluster (plan_database)" "${app_create[@]}" "${hand_create[@]}"
report "first schema step (setup_database)" "${app_setup[@]}" "${hand_setup[@]}"
report "later schema step (setup_database)" "${app_again[@]}" "${hand_again[@]}"
