#!/usr/bin/env bash
# The official openai npm package: a real client of the transcription API, which the local
# speech-to-text server's tests point at the server. Kept in the git-ignored .cache folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$root/.cache/npm/openai-client"
version=4.95.0   # the last line that runs on the node of this Debian (newer ones want node 22)

installed="$dir/node_modules/openai/package.json"
if [ -f "$installed" ] && grep -q "\"version\": \"$version\"" "$installed"; then
  exit 0
fi
mkdir -p "$dir"
cd "$dir"
[ -f package.json ] || echo '{ "private": true }' > package.json
echo "setup: installing openai@$version into $dir"
npm install --no-audit --no-fund --loglevel=error "openai@$version" >/dev/null
