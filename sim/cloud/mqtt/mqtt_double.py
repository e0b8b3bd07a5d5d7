#!/usr/bin/python3
"""The cloud double's MQTT and object-store side on its own (the full double loads it as a
plugin). Starts mosquitto, the cloud client and the object store, prints one JSON line with
the ports, and takes scripted requests as JSON POSTs on a plain-HTTP control port:

  /usr/bin/python3 sim/cloud/mqtt/mqtt_double.py --dir /tmp/mq --device gw1:SECKEY:LOCALKEY
  curl -s -d '{"devId":"gw1","protocol":5,"data":{"dps":{"1":true}}}' localhost:<ctl>/mqtt/cmd
"""
import argparse
import http.server
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mqtt_side  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dir", required=True)
    p.add_argument("--device", action="append", default=[], help="devId:secKey:localKey")
    p.add_argument("--ctl-port", type=int, default=0)
    a = p.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    side = mqtt_side.MqttSide(a.dir)
    for d in a.device:
        dev, sec, loc = d.split(":", 2)
        side.add_device(dev, sec, loc)

    class Ctl(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            try:
                body = json.loads(self.rfile.read(n) or b"{}")
                out = side.control(self.path, body)
                code = 404 if out is None else 200
            except Exception as e:  # the control port reports, it does not die
                out, code = {"error": str(e)}, 500
            data = json.dumps(out).encode()
            self.send_response(code)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", a.ctl_port), Ctl)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    info = dict(side.info(), ready=True, ctl_port=srv.server_address[1])
    print(json.dumps(info), flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    side.stop()


if __name__ == "__main__":
    main()
