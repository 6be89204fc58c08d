# The unprivileged account that scripts/run and the tests use when they are started as root:
# the private PostgreSQL (initdb, postgres, pg_ctl) refuses to run as root.
if [ "$(id -u)" -eq 0 ] && ! id bmuser >/dev/null 2>&1; then
  useradd --create-home --home-dir /home/bmuser --shell /bin/bash bmuser
fi
