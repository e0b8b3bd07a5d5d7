#!/usr/bin/python3
"""Binding tokens as the cloud hands them out: each made at random, good for one activation and
for a limited time (an hour). A token is looked at by region discovery and used up by the
activation it lets through; one used up or run out is refused from then on.

The tokens of a token file (scripts/run's R.run/double/token) are renewed in it: when one is used
up or runs out, a new one of the same region takes its line, written whole in a file of the
owner's alone (0600), so the file always holds a token the cloud takes. A file's tokens count
their hour from the file's last change, also over restarts of the double.

Run as a program it prints a new binding token (scripts/run's for a run without GW_CLOUD_TOKEN).
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import control  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "files"))
import owner_saves  # noqa: E402

LIFETIME_S = 3600


def fingerprint(token):
    """What the double keeps of the token an activation used, and what the phone compares it with:
    the SHA-256 (hex) of the token proper, the 8 characters the device sends (those of a whole
    14-character binding token); never the token itself."""
    import hashlib
    text = str(token or "")
    return hashlib.sha256((text[2:10] if len(text) == 14 else text).encode()).hexdigest()


def make(region="AY"):
    """A new binding token: region (2), token (8), region key (4)."""
    return region + control.random_text(12)


class Book:
    """The tokens the cloud takes now, keyed by the token proper (the 8 characters the device sends)."""

    def __init__(self, lifetime=LIFETIME_S, clock=time.time):
        self.lock = threading.Lock()
        self.lifetime = lifetime
        self.clock = clock
        self.live = {}   # token -> {"region", "until", "line": its line in the file, or None}
        self.path = None
        self.lines = []  # the file's binding tokens (14 characters), in order
        self.unwritten = False  # the file holds tokens the cloud no longer takes: written again each second

    def add(self, token, region="AY"):
        """A token handed out now (a test's, through the control port)."""
        with self.lock:
            self.live[token] = {"region": region, "until": self.clock() + self.lifetime, "line": None}

    def issue(self, region="AY"):
        """A new binding token handed out now (to an activated device that asks for one for another):
        its 14 characters, good for one activation and for the book's lifetime."""
        with self.lock:
            self._drop_expired()
            while True:
                text = make(region)
                if text[2:10] not in self.live:
                    break
            self.live[text[2:10]] = {"region": region, "until": self.clock() + self.lifetime, "line": None}
            return text

    def load_file(self, path, texts):
        """The binding tokens of a token file, which is renewed from now on."""
        made = os.stat(path).st_mtime
        with self.lock:
            self.path = os.path.abspath(path)
            self.lines = list(texts)
            for i, t in enumerate(self.lines):
                self.live[t[2:10]] = {"region": t[:2].upper(), "until": made + self.lifetime, "line": i}
            self._drop_expired()

    def region_of(self, token):
        """The region of a token the cloud takes now; None for one used up, run out or never made."""
        with self.lock:
            self._drop_expired()
            t = self.live.get(token)
            return t["region"] if t else None

    def use(self, token):
        """Uses a token up for an activation: its region; None when the cloud does not take it."""
        with self.lock:
            self._drop_expired()
            t = self.live.pop(token, None)
            if t is None:
                return None
            if t["line"] is not None:
                self._renew([t["line"]])
            return t["region"]

    def view(self):
        """{token: region} of those the cloud takes now."""
        with self.lock:
            self._drop_expired()
            return {k: t["region"] for k, t in self.live.items()}

    def watch(self, period=1.0):
        """Renews the file's tokens that run out while nobody asks, on a thread of its own."""
        def loop():
            while True:
                time.sleep(period)
                with self.lock:
                    self._drop_expired()
                    if self.unwritten:
                        self._write()
        threading.Thread(target=loop, name="token_watch", daemon=True).start()

    def _drop_expired(self):
        now = self.clock()
        gone = [k for k, t in self.live.items() if t["until"] <= now]
        lines = [self.live.pop(k)["line"] for k in gone]
        lines = [i for i in lines if i is not None]
        if lines:
            self._renew(lines)

    def _renew(self, lines):
        for i in lines:
            new = make(self.lines[i][:2])
            self.lines[i] = new
            self.live[new[2:10]] = {"region": new[:2].upper(), "until": self.clock() + self.lifetime, "line": i}
        self._write()

    def _write(self):
        try:
            owner_saves.write_private(self.path, "".join(t + "\n" for t in self.lines))
        except OSError as e:
            if not self.unwritten:  # said once; tried again each second (watch)
                print("double: cannot write the next binding token to %s: %s" % (self.path, e.strerror or e),
                      file=sys.stderr, flush=True)
            self.unwritten = True
            return
        self.unwritten = False
        print("double: a new binding token in %s" % self.path, file=sys.stderr, flush=True)


if __name__ == "__main__":
    if sys.argv[1:]:
        print("binding_tokens.py: takes no argument, not %r: it prints a new binding token" % sys.argv[1],
              file=sys.stderr)
        sys.exit(2)
    print(make())
