"""The broker's log kept within a size on the owner's disk. mosquitto writes every connection to its
log (`log_type all`: the logins and disconnections the phone is told of, the packets the tests look
at), a stranger's refused one too, and never stops: once mosquitto.log holds `most` bytes it is
renamed mosquitto.log.1 (the one before it dropped) and mosquitto opens a new one (SIGHUP, which
also reloads its users from the same files). The reader of who is connected takes in the lines of
the file before each renaming, so a device logged in long before is still known as connected."""
import os
import signal
import threading

LOG_MOST = 4 << 20  # bytes of mosquitto.log before it is renamed: at most about twice that on disk
CHECK = 0.1  # seconds between two looks at its size


class Keeper:
    """Looks at the size of a Broker's log every CHECK seconds in a thread of its own, once
    started; before: a function called before a renaming (the connections' reader taking in what
    is there)."""

    def __init__(self, broker, most=LOG_MOST, before=None):
        self.broker, self.most, self.before = broker, most, before
        self.path = os.path.join(broker.dir, "mosquitto.log")
        self.rotated = 0
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._run, name="broker-log", daemon=True)

    def start(self):
        self.thread.start()
        return self

    def _run(self):
        while not self._stop.wait(CHECK):
            try:
                self.turn()
            except OSError:
                pass  # the folder gone with the double; looked at again at the next turn

    def turn(self):
        """Renames the log once it holds `most` bytes; whether it did."""
        try:
            if os.stat(self.path).st_size < self.most:
                return False
        except FileNotFoundError:
            return False
        broker = self.broker
        # Not while the broker starts: it looks for its own start in this file.
        with broker.log_lock:
            if self.before:
                self.before()
            os.replace(self.path, self.path + ".1")
            with broker.writing:  # the users it reloads are the files last written, whole
                proc = broker.proc
                if proc is not None and proc.poll() is None:
                    proc.send_signal(signal.SIGHUP)
        self.rotated += 1
        return True

    def stop(self):
        self._stop.set()
