"""A throw-away PostgreSQL 15 cluster for black-box tests.

Made with initdb in a fresh folder under /tmp, run by pg_ctl as the user
quorvane-test (initdb refuses root, and the tests run as root), listening on a
unix socket in that folder only. As a context manager it is stopped
(pg_ctl stop -m immediate) and removed on the way out, whatever happened; an
atexit hook does the same for a cluster left open, and a watchdog process
for a test killed outright (a timeout's SIGKILL).

    with TempPostgres() as pg:
        env["QUORVANE_STORE"] = pg.uri
        ...
        pg.stop()   # the server goes away
        pg.start()  # and comes back
"""

import atexit
import os
import pwd
import shutil
import subprocess
import tempfile

USER = "quorvane-test"
BIN = "/usr/lib/postgresql/15/bin"
DATABASE = "quorvane"
PORT = 5432  # the socket is in a folder of its own, so any port does
TIMEOUT = 90


class TempPostgres:
    def __init__(self):
        self.folder = None
        self.running = False
        self.watchdog = None

    # The context manager.
    def __enter__(self):
        try:
            self.make()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def data(self):
        return os.path.join(self.folder, "data")

    @property
    def socket_folder(self):
        return self.folder

    @property
    def port(self):
        return PORT

    def uri_of(self, database):
        return f"postgresql://{USER}@/{database}?host={self.folder}&port={PORT}"

    @property
    def uri(self):
        """postgresql://quorvane-test@/quorvane?host=FOLDER&port=PORT"""
        return self.uri_of(DATABASE)

    def make(self):
        user = pwd.getpwnam(USER)
        self.folder = tempfile.mkdtemp(prefix="quorvane-pg-", dir="/tmp")
        atexit.register(self.close)
        # The server's user owns the folder; root's clients reach the socket in it.
        os.chown(self.folder, user.pw_uid, user.pw_gid)
        os.chmod(self.folder, 0o755)
        self._run([f"{BIN}/initdb", "-D", self.data, "-U", USER, "--auth=trust", "--no-sync", "-E", "UTF8",
                   "--locale=C"])
        self.start()
        self._start_watchdog()
        self.make_database(DATABASE)

    def start(self):
        """Starts the server (again), waiting until it takes connections."""
        options = (f"-c listen_addresses='' -c unix_socket_directories={self.folder} -c port={PORT}"
                   " -c fsync=off -c max_connections=200")
        self._run([f"{BIN}/pg_ctl", "start", "-D", self.data, "-w", "-t", "60", "-l",
                   os.path.join(self.folder, "server.log"), "-o", options])
        self.running = True

    def stop(self):
        """Stops the server at once (pg_ctl stop -m immediate), as a crash would."""
        self._run([f"{BIN}/pg_ctl", "stop", "-D", self.data, "-m", "immediate", "-w"])
        self.running = False

    def make_database(self, name):
        """Makes another database; returns its URI."""
        self._run([f"{BIN}/createdb", "-h", self.folder, "-p", str(PORT), "-U", USER, name])
        return self.uri_of(name)

    def close(self):
        """Stops the server if it runs and removes the folder; safe to call twice."""
        if self.folder is None:
            return
        if self.running:
            try:
                self.stop()
            except (subprocess.SubprocessError, OSError):
                pass
        if self.watchdog is not None:
            self.watchdog.kill()
            self.watchdog.wait()
            self.watchdog = None
        shutil.rmtree(self.folder, ignore_errors=True)
        self.folder = None

    def _start_watchdog(self):
        # A shell in a session of its own that stops the server and removes
        # the folder once this process is gone; close() ends it first.
        script = (f"while [ -d /proc/{os.getpid()} ]; do sleep 1; done; "
                  f"runuser -u {USER} -- {BIN}/pg_ctl stop -D {self.data} -m immediate -w; rm -rf {self.folder}")
        self.watchdog = subprocess.Popen(["/bin/sh", "-c", script], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=True)

    def _run(self, argv):
        result = subprocess.run(["/usr/sbin/runuser", "-u", USER, "--", *argv], cwd="/", stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT, check=False)
        if result.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed ({result.returncode}): "
                               f"{result.stdout.decode(errors='replace')}")


def _check():
    """The fixture itself: start, stop, start again, clean up; and the
    watchdog's cleaning up after a process killed with its cluster open."""
    import signal
    import time
    with TempPostgres() as pg:
        pg.stop()
        pg.start()
        folder = pg.folder
    assert not os.path.exists(folder), folder

    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read)
        pg = TempPostgres()
        pg.make()
        os.write(write, pg.folder.encode())
        time.sleep(600)
        os._exit(0)
    os.close(write)
    folder = os.read(read, 4096).decode()
    os.close(read)
    assert folder and os.path.exists(os.path.join(folder, "data", "postmaster.pid")), folder
    os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
    deadline = time.monotonic() + 30
    while os.path.exists(folder) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not os.path.exists(folder), "the watchdog left " + folder
    print("ok")


if __name__ == "__main__":
    _check()
