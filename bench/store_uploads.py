#!/usr/bin/python3
"""Load driver: several large uploads at once to the cloud double's object store, and fetches of
them at once, against a double of its own (in a folder under /tmp, removed at the end) whose store
is first filled to its cap. Prints the double's resident memory and what the store's folder holds
on disk (every file in it, those being written too), sampled every 10 ms: before, at most while
the uploads and the fetches run, and after.

  /usr/bin/python3 bench/store_uploads.py [--uploads 4] [--size MIB] [--rate MIB_S] [--store-size BYTES]

Each upload is sent at --rate MiB a second (so they are under way together), a picture's PUT as
the gateway signs it; each fetch is a presigned GET, read as it comes.
"""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(TOP, "tests"))
sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))
sys.path.insert(0, os.path.join(TOP, "sim", "files"))

import binding_tokens  # noqa: E402
import cloud_keys  # noqa: E402
import cloud_probe as probe  # noqa: E402
import control  # noqa: E402
import owner_saves  # noqa: E402
from double_servers_e2e import presigned_get  # noqa: E402
from door_press import rss_mib  # noqa: E402

PIECE = 1 << 20
FILL = 8 << 20  # the objects the store is filled with first


def folder_mib(folder):
    n = 0
    try:
        with os.scandir(folder) as it:
            for e in it:
                try:
                    n += e.stat(follow_symlinks=False).st_size
                except OSError:
                    pass
    except OSError:
        pass
    return n / 1048576.0


class Sampler:
    """The double's memory and the store folder's bytes every 10 ms; the highest of each since mark()."""

    def __init__(self, pid, folder):
        self.pid, self.folder = pid, folder
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.mark()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def mark(self):
        now = (rss_mib(self.pid) or 0.0, folder_mib(self.folder))
        with getattr(self, "lock", threading.Lock()):
            self.now = self.top = now

    def _run(self):
        while not self.stop.wait(0.01):
            now = (rss_mib(self.pid) or 0.0, folder_mib(self.folder))
            with self.lock:
                self.now = now
                self.top = (max(self.top[0], now[0]), max(self.top[1], now[1]))

    def peak(self):
        with self.lock:
            return self.top

    def end(self):
        self.stop.set()
        self.thread.join()


def put(port, path, size, rate, creds, statuses, i):
    """An upload of size bytes sent at rate bytes a second; its status (or error) in statuses[i]."""
    block = os.urandom(PIECE)
    headers = probe.s3_headers(path, creds["ak"], creds["sk"], creds["token"])
    headers["Content-Length"] = str(size)

    def body():
        t0, sent = time.monotonic(), 0
        while sent < size:
            n = min(PIECE, size - sent)
            yield block[:n]
            sent += n
            if rate:
                time.sleep(max(0.0, t0 + sent / rate - time.monotonic()))
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        c.request("PUT", path, body(), headers)
        statuses[i] = c.getresponse().status
    except OSError as e:
        statuses[i] = "%s" % e
    finally:
        c.close()


def get(port, path, creds, statuses, i):
    try:
        status, body = presigned_get(port, path, creds["ak"], creds["sk"], creds["token"])
        statuses[i] = (status, len(body))
    except OSError as e:
        statuses[i] = "%s" % e


def at_once(target, args_list):
    statuses = [None] * len(args_list)
    threads = [threading.Thread(target=target, args=args + (statuses, i)) for i, args in enumerate(args_list)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def main():
    import command_line
    p = command_line.Parser(description=__doc__)
    p.add_argument("--uploads", type=int, default=4)
    p.add_argument("--size", type=int, default=60, help="MiB an upload (at most 64)")
    p.add_argument("--rate", type=float, default=20.0, help="MiB a second each upload is sent at (0: at once)")
    p.add_argument("--store-size", type=int, default=512 << 20, help="the store's cap in bytes")
    args = p.parse_args()
    if args.uploads < 1 or not 1 <= args.size <= 64 or args.rate < 0 or args.store_size < FILL:
        p.error("--uploads at least 1, --size 1 to 64 MiB, --rate 0 or more, --store-size at least %d"
                % FILL)
    work = tempfile.mkdtemp(prefix="gw_store_bench_")
    proc = None
    try:
        uuid, auth = "stb" + control.random_text(13).lower(), control.random_text(32)
        token = binding_tokens.make()
        owner_saves.write_private(os.path.join(work, "devices"), "%s:%s\n" % (uuid, auth))
        owner_saves.write_private(os.path.join(work, "tokens"), token + "\n")
        cloud = os.path.join(work, "cloud")
        err = open(os.path.join(work, "double.err"), "w")
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", cloud,
                                 "--device-file", os.path.join(work, "devices"),
                                 "--token-file", os.path.join(work, "tokens"),
                                 "--store-size", str(args.store_size), "--exit-with-parent"],
                                stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        info_path = os.path.join(cloud, "double.json")
        end = time.monotonic() + 60
        while not (os.path.exists(info_path) and os.path.getsize(info_path)):
            if proc.poll() is not None or time.monotonic() > end:
                print("the double did not start:\n" + open(err.name).read()[-2000:], file=sys.stderr)
                return 1
            time.sleep(0.1)
        with open(info_path) as f:
            info = json.load(f)
        dev = probe.activate(info["https_port"], uuid, auth, token)
        if dev.get("success") is not True:
            print("activation failed: %r" % dev, file=sys.stderr)
            return 1
        creds = cloud_keys.read(cloud)["store"]
        port = info["store_port"]
        sampler = Sampler(proc.pid, os.path.join(cloud, "store"))

        t0 = time.monotonic()
        n = 0
        while n * FILL < args.store_size:
            put(port, "/media/fill_%04d.media" % n, FILL, 0, creds, [None], 0)
            n += 1
        time.sleep(1.5)  # the allocator's trim after the last request
        sampler.mark()
        rss0, disk0 = sampler.now
        print("store cap %d MiB, filled with %d objects of %d MiB in %.1f s: double %.1f MiB, store %.1f MiB"
              % (args.store_size >> 20, n, FILL >> 20, time.monotonic() - t0, rss0, disk0), flush=True)

        size = args.size << 20
        paths = ["/detect/big_%d.jpeg" % i for i in range(args.uploads)]
        got = at_once(put, [(port, path, size, args.rate * 1048576, creds) for path in paths])
        rss, disk = sampler.peak()
        time.sleep(1.5)
        print("%d uploads of %d MiB at once (%g MiB/s each): %s" % (args.uploads, args.size, args.rate, got))
        print("  double %.1f MiB at most (%+.1f), store %.1f MiB at most (cap %d MiB), %.1f MiB after" % (
            rss, rss - rss0, disk, args.store_size >> 20, sampler.now[1]), flush=True)

        sampler.mark()
        rss0 = sampler.now[0]
        got = at_once(get, [(port, path, creds) for path in paths])
        rss, _ = sampler.peak()
        print("%d fetches of them at once: %s" % (args.uploads, got))
        print("  double %.1f MiB at most (%+.1f)" % (rss, rss - rss0), flush=True)
        sampler.end()
        return 0
    finally:
        if proc is not None:
            try:
                os.killpg(proc.pid, 15)
            except OSError:
                pass
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
