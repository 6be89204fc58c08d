"""The private cluster cut short, end to end: a quit during initdb leaves neither the new
cluster's password nor a running initdb behind, a kill leaves the password only until the next
start, a start after a quit just after initdb sets the database up, and a server killed with a lot
of write-ahead log to replay is waited for before the schema step. Each test starts the built
program as the test account, in a fresh HOME, on the stand-in console, with the machine's
PostgreSQL."""

import os
import signal
import subprocess
import unittest

from harness import eventually
from test_services import ServicesCase

PSQL = "/usr/lib/postgresql/15/bin/psql"


def initdb_running(data_dir):
    """Pids of the initdb processes that work on the folder."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(args[0]) == b"initdb" and data_dir.encode() in args:
            found.append(int(entry))
    return found


class ClusterCase(ServicesCase):
    def setUp(self):
        super().setUp()
        self.pgdata = os.path.join(self.root, "pgdata")
        self.pw_file = os.path.join(self.root, "postgres.pw.tmp")

    def start_until_initdb(self):
        """Starts the program and returns as soon as it has started initdb."""
        before = len(self.log_lines())
        proc = self.start()
        eventually(lambda: any("[Db] initdb: " in line for line in self.log_lines()[before:]), 60,
                   "the program's start of initdb", step=0.01)
        return proc

    def psql(self, database, sql):
        """psql's output, or None when it failed."""
        values = {}
        with open(os.path.join(self.root, "postgres.env")) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                values[key] = value
        out = subprocess.run([PSQL, "-h", "127.0.0.1", "-p", values["PGPORT"], "-U", "brindlemoorix", "-d",
                              database, "-v", "ON_ERROR_STOP=1", "-qAt", "-c", sql],
                             env=dict(self.env, PGPASSWORD=values["PGPASSWORD"], LC_ALL="C"),
                             capture_output=True, text=True, timeout=120)
        return out.stdout if out.returncode == 0 else None

    def database_names(self):
        return (self.psql("postgres", "SELECT datname FROM pg_database") or "").split()



class QuitDuringCreation(ClusterCase):
    def test_a_quit_or_a_kill_during_initdb_leaves_no_password_behind(self):
        # SIGTERM: the exit sequence ends initdb and removes the password before the program ends.
        proc = self.start_until_initdb()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertFalse(os.path.exists(self.pw_file), "the password file outlived the program")
        self.assertEqual(initdb_running(self.pgdata), [], "initdb outlived the program")
        self.assertIn("[Db] Quitting during the creation of the cluster: ending initdb", self.log_text())

        # SIGKILL: nothing of the program runs any more, so the next start removes the password
        # first, then makes the cluster afresh and boots.
        proc = self.start_until_initdb()
        left = os.path.exists(self.pw_file)
        proc.kill()
        proc.wait(timeout=30)
        self.assertTrue(left, "the password file is there while initdb runs")
        before = len(self.log_lines())
        proc, _, report = self.boot_to_dashboard()
        run = self.log_lines()[before:]
        removed = [i for i, line in enumerate(run) if "[Db] Removed %s, left behind" % self.pw_file in line]
        prepared = [i for i, line in enumerate(run) if "[Shell] state root " in line]
        self.assertTrue(removed and prepared and removed[0] < prepared[0],
                        "the next start removes the password file before it prepares anything")
        status = report["answers"]["shell_status"]["value"]
        self.assertEqual(status["state"], "running")
        self.assertIn("brindlemoorix", self.database_names())
        self.assertEqual(self.quit(proc), 0)
        self.assertFalse(os.path.exists(self.pw_file))



class QuitAfterCreation(ClusterCase):
    def test_a_start_after_a_quit_just_after_initdb_sets_the_database_up(self):
        proc = self.start()
        self.wait_log("[Db] Initialised", 120)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=90), 0)

        before = len(self.log_lines())
        proc, _, report = self.boot_to_dashboard()
        run = "\n".join(self.log_lines()[before:])
        self.assertNotIn("Database setup failed", run)
        self.assertNotIn("migrate failed", run)
        status = report["answers"]["shell_status"]["value"]
        self.assertEqual(status["state"], "running")
        self.assertEqual(status.get("degraded", []), [])
        self.assertIn("brindlemoorix", self.database_names())
        self.assertEqual(self.quit(proc), 0)



class ServerKilledAfterALargeInsert(ClusterCase):
    def test_the_restarted_server_is_waited_for_and_every_committed_row_is_there(self):
        proc, _, _ = self.boot_to_dashboard()
        rows = 600000
        self.assertIsNotNone(self.psql("brindlemoorix", "CREATE TABLE filler (id integer PRIMARY KEY, note text); "
                                       "INSERT INTO filler SELECT n, repeat('x', 100) FROM generate_series(1, %d) n"
                                       % rows))
        before = len(self.log_lines())
        os.kill(self.children()["db"], signal.SIGKILL)
        self.wait_log("[Supervisor] The db exited", 30)
        self.wait_log("[Supervisor] Running", 180, times=2)
        run = "\n".join(self.log_lines()[before:])
        for failure in ("Database setup failed", "migrate failed", "migrate could not run", "The database is unavailable"):
            self.assertNotIn(failure, run)
        self.assertIn("[Shell] migrate: Skipped", run)
        self.assertEqual(self.psql("brindlemoorix", "SELECT count(*) FROM filler"), "%d\n" % rows)
        self.assertEqual(self.quit(proc), 0)


if __name__ == "__main__":
    unittest.main()
