#!/usr/bin/python3
"""Notifications as the phone gets them, on the cloud double of scripts/run.

  scripts/phone notifications [--out DIR] [--count N] [--timeout S]

Prints each notification (the doorbell's MQTT 43 event, the data points 115, 154 and 185) and
saves its picture in --out: the doorbell picture fetched by its presigned URL over HTTPS, alarm
pictures read from the store and decrypted with the key of their message. Ends after N pictures
or S seconds (0: never), or at Ctrl-C. A folder of another user's, one reached through their
link, or one others may write (not sticky) is refused in one line, as live's --out is; the
folders made for --out go again, empty, when no picture came.
"""
import base64
import http.client
import os
import socket
import ssl
import sys
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cloud", "notify"))

import pictures  # noqa: E402

sys.path.insert(0, HERE)
import cloud_link  # noqa: E402
import phone_cli  # noqa: E402


class Cloud:
    def __init__(self, cloud_dir):
        self.info = cloud_link.double_info(cloud_dir)
        try:
            self.ctx = ssl.create_default_context(cafile=self.info["ca_pem"])
        except (OSError, ValueError, KeyError):
            raise phone_cli.Failure("no cloud double in %s: %s" % (cloud_dir, phone_cli.START_RUN))

    def control(self, path, body):
        return cloud_link.double_call(self.info, path, body)

    def get(self, url):
        """GET on a store URL as the phone makes it: TLS to the store host (which the double
        serves on loopback), the certificate checked against the double's CA."""
        u = urllib.parse.urlsplit(url)
        port, ctx = self.info["store_tls_port"], self.ctx

        class Conn(http.client.HTTPSConnection):
            def connect(self):
                raw = socket.create_connection(("127.0.0.1", port), timeout=10)
                self.sock = ctx.wrap_socket(raw, server_hostname=u.hostname)

        c = Conn(u.hostname, context=ctx, timeout=10)
        with phone_cli.reaching("the cloud double's object store (127.0.0.1:%d)" % port, phone_cli.double_hint):
            c.request("GET", u.path + ("?" + u.query if u.query else ""))
            r = c.getresponse()
            return r.status, r.read()


def describe(data):
    j = pictures.jpeg_info(data)
    return "JPEG %dx%d" % (j["width"], j["height"]) if "width" in j else "not a JPEG (%s)" % j["error"]


def save(out, name, data):
    """A picture saved in the folder output_folder looked at and holds (out): the owner's alone."""
    return out.write(name, data)


def show(cloud, e, out):
    """One line per event; returns 1 when a picture was saved."""
    stamp = time.strftime("%H:%M:%S", time.localtime(e["time"]))
    kind = e["kind"]
    if kind == "mqtt43":
        d = e["data"]
        print("%s %s (MQTT 43) file %s" % (stamp, d.get("etype"), d.get("filename")), flush=True)
    elif kind == "put":
        print("%s picture stored %s (%s)" % (stamp, e["path"], e["status"]), flush=True)
    elif kind == "dp" and e["dp"] == 154:
        status, body = cloud.get(e["url"])
        if status != 200:
            print("%s DP 154: GET of the picture's URL answered %d" % (stamp, status), flush=True)
            return 0
        name = os.path.basename(urllib.parse.urlsplit(e["url"]).path)
        path = save(out, name, body)
        print("%s DP 154: doorbell picture %s, %d bytes, %s" % (stamp, path, len(body), describe(body)),
              flush=True)
        return 1
    elif kind == "dp":
        msg = e.get("message") or {}
        label = msg.get("cmd", "motion")
        saved = 0
        for path_key in msg.get("files", []):
            obj, key = (list(path_key) + ["", ""])[:2]
            o = cloud.control("/store/object", {"path": obj})
            if not o.get("found", True) or "b64" not in o:
                print("%s DP %d %s: %s is not in the store" % (stamp, e["dp"], label, obj), flush=True)
                continue
            data = base64.b64decode(o["b64"])
            try:
                data = pictures.decrypt(data, key) if key else data
            except ValueError as err:
                print("%s DP %d %s: %s does not decrypt (%s)" % (stamp, e["dp"], label, obj, err), flush=True)
                continue
            path = save(out, os.path.basename(obj), data)
            print("%s DP %d %s: picture %s, %d bytes, %s" % (stamp, e["dp"], label, path, len(data),
                                                            describe(data)), flush=True)
            saved += 1
        return saved
    return 0


def watch(cloud, args):
    since = time.time()
    end = time.time() + args.timeout if args.timeout > 0 else None
    pictures_seen = 0
    # On standard error: standard output is the notifications alone (`| head -1` is one of them).
    print("phone: watching notifications (Ctrl-C ends)", file=sys.stderr, flush=True)
    while end is None or time.time() < end:
        events = cloud.control("/notify/events", {"since": since}).get("events", [])
        for e in events:
            since = max(since, e["time"])
            pictures_seen += show(cloud, e, args.out)
            if args.count and pictures_seen >= args.count:
                return 0
        phone_cli.end_if_unread()
        time.sleep(0.5)
    if args.count:
        raise phone_cli.Failure("%d of %d pictures came within %g s: did anyone ring? (scripts/board press "
                                "door1 300)" % (pictures_seen, args.count, args.timeout))
    return 0


def main():
    p = phone_cli.Parser(prog="scripts/phone notifications", description=__doc__ + "\n" + phone_cli.DEBUG_HELP)
    p.add_argument("--cloud", default=phone_cli.run_state(),
                   help="the cloud double's folder, its double.json (GW_RUN_STATE)")
    p.add_argument("--out", default=phone_cli.phone_dir(),
                   help="the folder for the pictures (GW_RUN_PHONE: build/run/phone, R.run/phone with GW_ROOT=R)")
    p.add_argument("--count", type=phone_cli.COUNT, default=0, help="end after this many pictures (0: no end)")
    p.add_argument("--timeout", type=phone_cli.SECONDS_OR_0, default=0,
                   help="end after these seconds (0: no end)")
    args = p.parse_args()
    # Closed, it takes back the folders its look made when no picture came.
    with phone_cli.output_folder(args.out, "--out") as args.out:
        cloud = Cloud(args.cloud)
        return watch(cloud, args)  # Ctrl-C: 130, from phone_cli


if __name__ == "__main__":
    phone_cli.run(main, "scripts/phone notifications")
