# A stand-in `vector` extension for PostgreSQL when no real pgvector is installed (it is not
# packaged for this Debian). It only lets `CREATE EXTENSION IF NOT EXISTS vector` succeed and gives
# a `vector` type name (a domain over real[]); it is no similarity search. Must run as root.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "20-vector-extension: not root; skipping" >&2
  exit 0
fi
for pg_config in /usr/lib/postgresql/*/bin/pg_config; do
  [ -x "$pg_config" ] || continue
  dir="$("$pg_config" --sharedir)/extension"
  [ -d "$dir" ] || continue
  control="$dir/vector.control"
  if [ -e "$control" ] && ! grep -q 'stand-in' "$control"; then
    continue  # a real pgvector is there
  fi
  cat > "$control" <<'CONTROL'
# stand-in vector extension (no real pgvector on this machine)
comment = 'stand-in for pgvector: the vector type name only'
default_version = '0.0.1'
relocatable = true
trusted = true
CONTROL
  cat > "$dir/vector--0.0.1.sql" <<'SQL'
-- stand-in for pgvector: the vector type name only
\echo Use "CREATE EXTENSION vector" to load this file. \quit
CREATE DOMAIN vector AS real[];
SQL
  chmod 0644 "$control" "$dir/vector--0.0.1.sql"
done
