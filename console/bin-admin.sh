#!/bin/sh
# The console's administration tool, run by the runtime's own node.
here=$(dirname "$(readlink -f "$0")")
exec "$here/../node/bin/node" "$here/../lib/admin/admin.js" "$@"
