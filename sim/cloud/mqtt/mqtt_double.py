#!/usr/bin/python3
"""The cloud double's MQTT and object-store side on its own (the full double loads it as a
plugin). Starts mosquitto, the cloud client and the object store, prints one JSON line with
the ports, and takes scripted requests as JSON POSTs on a plain-HTTP control port:

  (umask 077; echo gw1:SECKEY:LOCALKEY > /tmp/mq-devices)
  /usr/bin/python3 sim/cloud/mqtt/mqtt_double.py --dir /tmp/mq --device-file /tmp/mq-devices
  curl -s -H @/tmp/mq/control.header -d '{"devId":"gw1","protocol":5,"data":{"dps":{"1":true}}}' \
      localhost:<ctl>/mqtt/cmd

As the full double: the control port and the broker's user "cloud" take the secret in
<dir>/control.header (mode 0600; its token is the broker's password), and the object store takes
the folder's credentials in <dir>/cloud_keys.json (mode 0600, made at random and kept; /store/creds
sets others) and keeps what it stores in <dir>/store (object_store.py); --dir is made the owner's
alone (0700), and one of another user, or one others may write, is refused.
"""
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import bounded  # noqa: E402
import cloud_keys  # noqa: E402
import control  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "files"))
import owner_saves  # noqa: E402
import mqtt_side  # noqa: E402


def main():
    import command_line  # the tools' one parser, in sim/cloud
    p = command_line.Parser(description=__doc__)
    p.add_argument("--dir", required=True)
    # The keys are secrets: in a file of the owner's, never on the command line (ps shows it to all).
    p.add_argument("--device-file", action="append", default=[],
                   help="file of the devices, one devId:secKey:localKey a line")
    p.add_argument("--ctl-port", type=int, default=0)
    a = p.parse_args()
    bounded.tame_allocator()

    def say(line):
        print("mqtt_double: " + line, file=sys.stderr, flush=True)
    # As the full double's: the owner's alone, refused when another user's or others may write it.
    try:
        a.dir, wide = owner_saves.own_folder(a.dir)
    except (OSError, ValueError) as e:
        sys.exit("mqtt_double: cannot start: %s" % e)
    if wide:
        say(wide)
    secret = control.make_secret(a.dir, say)
    try:
        side = mqtt_side.MqttSide(a.dir, cloud_password=secret, store_keys=cloud_keys.load(a.dir, say)["store"])
    except (OSError, ValueError, RuntimeError) as e:  # its mqtt/ or store/ refused, or the broker did not start
        sys.exit("mqtt_double: cannot start: %s" % e)
    for path in a.device_file:
        with open(path) as f:
            for n, line in enumerate(f, 1):
                if not line.strip():
                    continue
                parts = line.strip().split(":", 2)
                if len(parts) != 3 or not all(parts):
                    sys.exit("mqtt_double: %s line %d is not devId:secKey:localKey" % (path, n))
                side.add_device(*parts)

    class Ctl(bounded.Handler):
        def do_POST(self):
            if not control.allowed(self.headers.get(control.HEADER), secret):
                self.server.refused("secret", "mqtt_double: control %r refused: no valid secret" % self.path[:80])
                out, code = {"error": "unauthorized: send the header in %s" % control.path_in(a.dir)}, 401
                self.close_connection = True  # a body left unread must not be taken for the next request
            else:
                data = self.read_body()
                try:
                    out = side.control(self.path, json.loads(data or b"{}"))
                    code = 404 if out is None else 200
                except Exception as e:  # the control port reports, it does not die
                    out, code = {"error": str(e)}, 500
            data = json.dumps(out).encode()
            self.send_response(code)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    srv = bounded.Server(("127.0.0.1", a.ctl_port), Ctl, "mqtt_double: control",
                         kept=control.holds_secret(secret),
                         reasons={"secret": "no valid secret; the header is in %s" % control.path_in(a.dir)})
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    info = dict(side.info(), ready=True, ctl_port=srv.server_address[1], dir=os.path.abspath(a.dir),
                control_header=control.path_in(os.path.abspath(a.dir)))
    print(json.dumps(info), flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    # Woken now and then: a SIGTERM the kernel handed to another thread (after a SIGSTOP and SIGCONT,
    # among others) is only acted on once this thread runs Python again.
    while not stop.wait(1):
        pass
    side.stop()


if __name__ == "__main__":
    main()
