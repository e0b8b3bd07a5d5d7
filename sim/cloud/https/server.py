"""HTTPS listeners of the cloud double: the API at /d.json, firmware files under /fw/, and a
plain-HTTP control port on loopback through which tests script the double and read back what
the device sent (the newest of it: GET /state counts what was dropped).
"""
import json
import socket
import ssl
import threading
import time
import types

import bounded
import control

from . import codec

SUITE = "ECDHE-ECDSA-AES128-GCM-SHA256"
# What the lists of heads and firmware requests keep of what anyone sent.
HEADS, HEADS_SIZE = 1000, bounded.LISTS["heads"]
FILE_LOG, FILE_LOG_SIZE = 1000, bounded.LISTS["files"]


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers(SUITE)
    ctx.load_cert_chain(cert, key)
    return ctx


class FileStore:
    """Firmware images with range requests and scripted faults."""

    def __init__(self):
        self.lock = threading.Lock()
        self.files = {}
        self.faults = []   # applied in order, each {"mode", ..., "count"}
        self.log = bounded.Kept("double: GET /files", FILE_LOG, FILE_LOG_SIZE, "GET /state")

    def take_fault(self):
        with self.lock:
            if not self.faults:
                return None
            f = self.faults[0]
            f["count"] = f.get("count", 1) - 1
            if f["count"] <= 0:
                self.faults.pop(0)
            return dict(f)


class ApiHandler(bounded.Handler):
    protocol_version = "HTTP/1.1"
    timeout = 15

    def _send_json(self, status, obj, mode=None):
        data = json.dumps(obj, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json;charset=UTF-8")
        if mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 1000):
                piece = data[i:i + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif mode == "close_delimited":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    def do_POST(self):
        path, _, query = self.path.partition("?")
        body = self.read_body()
        d = self.server.double
        with d.lock:
            d.heads.append({"line": self.requestline, "headers": list(self.headers.items())})
        if path != "/d.json":
            self._send_json(404, {"error": "no such path"})
            return
        fault = d.api.faults.get(codec.first_value(query, "a"), {})
        status, reply = d.api.handle(query, body, tls=isinstance(self.connection, ssl.SSLSocket))
        self._send_json(status, reply, fault.get("transport"))

    def do_GET(self):
        path, _, _ = self.path.partition("?")
        if path.startswith("/fw/"):
            self._serve_file(path[4:])
        else:
            self._send_json(404, {"error": "no such path"})

    def _serve_file(self, name):
        store = self.server.double.files
        data = store.files.get(name)
        rng = self.headers.get("Range")
        fault = store.take_fault()
        entry = {"name": name, "range": rng, "fault": fault}
        with store.lock:
            store.log.append(entry)
        if data is None:
            self._send_json(404, {"error": "no such file"})
            return
        mode = fault["mode"] if fault else None
        if mode == "status":
            body = b"<html>error page, not firmware</html>"
            self.send_response(int(fault.get("status", 500)))
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        start, end = 0, len(data) - 1
        partial = False
        if rng and rng.startswith("bytes=") and mode not in ("no_ranges", "full_on_resume"):
            a, _, b = rng[6:].partition("-")
            start = int(a)
            end = min(int(b) if b else len(data) - 1, len(data) - 1)
            partial = True
        piece = memoryview(data)[start:end + 1]  # no copy for each download of a large file
        if mode == "corrupt" and piece:
            piece = bytes([piece[0] ^ 0xFF]) + piece[1:]
        self.send_response(206 if partial else 200)
        if partial:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        if mode == "no_ranges":
            self.send_header("Accept-Ranges", "none")
        elif mode != "full_on_resume":
            self.send_header("Accept-Ranges", "bytes")
        length = len(piece) + (100 if mode == "wrong_length" else 0)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        entry["status"] = 206 if partial else 200
        if mode == "cut":
            self.wfile.write(piece[:int(fault.get("after", 0))])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR) if not isinstance(self.connection, ssl.SSLSocket) \
                else self.connection.unwrap()
            return
        step = 4096
        for i in range(0, len(piece), step):
            if mode == "slow":
                time.sleep(int(fault.get("delay_ms", 50)) / 1000.0)
            self.wfile.write(piece[i:i + step])
        if mode == "wrong_length":
            self.close_connection = True


class ControlHandler(bounded.Handler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _reply(self, obj, status=200):
        self._reply_text(json.dumps(obj), status)

    def _reply_text(self, text, status=200):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _reply_pieces(self, pieces):
        """A JSON reply written as it is made, in chunks (to HTTP/1.0, up to the connection's
        end): a long one is never whole in memory."""
        chunked = self.request_version != "HTTP/1.0"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")  # the reply ends with the connection
        self.end_headers()
        for piece in pieces:
            if piece:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def _refused(self):
        """A caller without the double's secret: 401, nothing read or changed, counted (the first
        of a quiet spell said with its path)."""
        if control.allowed(self.headers.get(control.HEADER), self.server.double.secret):
            return False
        self.server.refused("secret", "double: control %s %r refused: no valid secret (%s)"
                            % (self.command, self.path[:80], control.path_in(self.server.double.dir)))
        self._reply({"error": "unauthorized: send the header in %s" % control.path_in(self.server.double.dir)},
                    401)
        self.close_connection = True  # a body left unread must not be taken for the next request
        return True

    def do_GET(self):
        d = self.server.double
        if self._refused():
            return
        if self.path == "/requests":
            self._reply_pieces(d.api.requests_json())
        elif self.path == "/files":
            with d.files.lock:
                self._reply(d.files.log.list())
        elif self.path == "/heads":
            with d.lock:
                self._reply(d.heads.list())
        elif self.path == "/state":
            with d.lock:
                dropped = {"heads": d.heads.dropped}
            with d.files.lock:
                dropped["files"] = d.files.log.dropped
            with d.api.lock:
                dropped["requests"] = d.api.records.dropped
                self._reply({"activated": d.api.activated, "tokens": d.api.tokens.view(),
                             "zone": d.api.zone, "zone_offset": d.api.zone_offset(), "dropped": dropped})
        else:
            self._reply({"error": "unknown"}, 404)

    def do_POST(self):
        d = self.server.double
        if self._refused():
            return
        data = self.read_body()
        try:
            body = json.loads(data or b"{}")
            out = d.control(self.path, body)
            if isinstance(out, types.GeneratorType):  # a long reply, made as it is written
                self._reply_pieces(out)
                return
            self._reply(out if out is not None else {"ok": True})
        except Exception as e:  # noqa: BLE001 - report any scripting error to the test
            self._reply({"error": str(e)}, 400)


def device_call(double):
    """Whether a request's head is a call of the API signed by a device the double knows: it may
    take the turns kept from strangers."""
    def kept(method, target, headers):
        api = getattr(double, "api", None)
        path, _, query = target.partition("?")
        return api is not None and method == "POST" and path == "/d.json" and api.signed(query)
    return kept


def start_server(addr, handler, ctx, double, name="api"):
    """An HTTPS listener of the double; name: "api", or the kind of a listener the device must
    refuse (its failed handshakes are what it is there for, not a stranger's)."""
    srv = bounded.Server(addr, handler, "double: " + name, tls=ctx, say_tls=name == "api",
                         verbose=double.verbose, kept=device_call(double))
    srv.double = double
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def start_control(addr, double):
    srv = bounded.Server(addr, ControlHandler, "double: control", verbose=double.verbose,
                         kept=control.holds_secret(double.secret),
                         reasons={"secret": "no valid secret; the header is in %s" % control.path_in(double.dir)})
    srv.double = double
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


__all__ = ["start_server", "start_control", "tls_context", "FileStore", "ApiHandler", "codec"]
