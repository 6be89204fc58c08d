#!/bin/sh
# Runs the stand-in console's node tests; as the unprivileged account when started as root,
# because the migrate tests run a PostgreSQL server of their own.
if [ "$(id -u)" -eq 0 ]; then
  exec setpriv --reuid=bmuser --regid=bmuser --init-groups env HOME=/home/bmuser node --test "$@"
fi
exec node --test "$@"
