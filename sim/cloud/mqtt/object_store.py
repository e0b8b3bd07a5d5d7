"""An object store for the device's uploads: one HTTP(S) PUT per object, checked per provider
the way the real stores check it (OSS HMAC-SHA1 header signature with security token, S3
Signature V4 with an unsigned payload, Azure block blob with a SAS token), bodies kept. Its log
of requests keeps the newest (LOG of them, LOG_SIZE bytes), counting the dropped."""
import base64
import hashlib
import hmac
import ssl
import threading
import time
import urllib.parse

import bounded

LOG, LOG_SIZE = 2000, bounded.LISTS["store"]


class Store:
    def __init__(self, keys):
        """keys: the "ak", "sk" and "token" it takes (the cloud hands them to activated devices)."""
        self.lock = threading.Lock()
        self.creds = dict(keys, provider="s3", bucket="bucket", endpoint="store.test", region="us-east-1")
        self.objects = {}   # path -> {"body", "headers", "provider"}
        self.log = bounded.Kept("store: /store/log", LOG, LOG_SIZE, "/store/log")  # {"path", "status", "why"}
        self.next_status = []  # statuses to answer instead, in order (fault injection)
        self.presigned_get = None  # (target, headers) -> (status, body): GETs of presigned URLs
        self.presigned_ok = None  # (target, headers) -> whether a GET's presigned URL is good

    def check(self, method, path, headers, body):
        """(status, why) of a request with its body."""
        if int(headers.get("Content-Length", "-1")) != len(body):
            return 400, "content-length"
        return self.check_head(method, path, headers)

    def signed(self, method, path, headers):
        """Whether a request's head carries the store's credentials, or is a GET of a good
        presigned URL (told before its body is in: the device's uploads and the phone's fetches
        may take the turns and the room kept from strangers)."""
        if method == "GET":
            ok = self.presigned_ok
            return bool(ok and ok(path, headers))
        with self.lock:
            return self.check_head(method, path, headers)[0] in (200, 201)

    def check_head(self, method, path, headers):
        """(status, why) of a request's head: its method, host and credentials. headers: a mapping
        whose look-up ignores case."""
        c = self.creds
        # An OSS append is a POST to "<object>?append&position=<n>"; everything else is a PUT.
        if method != "PUT" and not (method == "POST" and c["provider"] == "oss" and "?append&" in path):
            return 405, "method"
        ct = headers.get("Content-Type", "")
        p = c["provider"]
        host = headers.get("Host", "")
        if p == "oss":
            if host != "%s.%s" % (c["bucket"], c["endpoint"]):
                return 400, "host"
            date = headers.get("Date", "")
            sts = "%s\n\n%s\n%s\nx-oss-security-token:%s\n/%s%s" % (method, ct, date, c["token"], c["bucket"],
                                                                   urllib.parse.unquote(path))
            sig = base64.b64encode(hmac.new(c["sk"].encode(), sts.encode(), hashlib.sha1).digest()).decode()
            if headers.get("x-oss-security-token") != c["token"]:
                return 403, "token"
            if headers.get("Authorization") != "OSS %s:%s" % (c["ak"], sig):
                return 403, "signature"
            return 200, "ok"
        if p == "s3":
            if host != "%s.%s" % (c["bucket"], c["endpoint"]):
                return 400, "host"
            amz = headers.get("x-amz-date", "")
            d8 = amz[:8]
            if headers.get("x-amz-content-sha256") != "UNSIGNED-PAYLOAD":
                return 403, "payload hash"
            sh = "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token"
            ch = ("content-type:%s\nhost:%s\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:%s\n"
                  "x-amz-security-token:%s\n") % (ct, host, amz, headers.get("x-amz-security-token", ""))
            canon = "PUT\n%s\n\n%s\n%s\nUNSIGNED-PAYLOAD" % (path, ch, sh)
            scope = "%s/%s/s3/aws4_request" % (d8, c["region"])
            sts = "AWS4-HMAC-SHA256\n%s\n%s\n%s" % (amz, scope, hashlib.sha256(canon.encode()).hexdigest())

            def h(k, m):
                return hmac.new(k, m.encode(), hashlib.sha256).digest()
            k = h(("AWS4" + c["sk"]).encode(), d8)
            k = h(h(h(k, c["region"]), "s3"), "aws4_request")
            sig = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
            want = "AWS4-HMAC-SHA256 Credential=%s/%s,SignedHeaders=%s,Signature=%s" % (c["ak"], scope, sh, sig)
            if headers.get("x-amz-security-token") != c["token"]:
                return 403, "token"
            if headers.get("Authorization") != want:
                return 403, "signature"
            return 200, "ok"
        if p == "azure":
            u = urllib.parse.urlsplit(path)
            q = urllib.parse.parse_qs(u.query)
            if "?" + u.query != c["token"]:
                return 403, "sas"
            if headers.get("x-ms-blob-type") != "BlockBlob":
                return 400, "blob type"
            if headers.get("x-ms-version") != q.get("sv", [""])[0]:
                return 400, "version"
            if not u.path.startswith("/" + c["bucket"] + "/"):
                return 404, "container"
            return 201, "ok"
        return 400, "provider"


# What the gateway uploads (pictures, recorded slices) fits well within this.
MAX_BODY = 64 << 20


def say_refused(server, method, path, status, why):
    """Counts a request the store refused for its credentials; the first of a quiet spell is said
    in one line (the path without its query, which holds a block blob's signature)."""
    if status in (401, 403):
        server.refused("credentials", "store: %s %s refused (%d, %s)"
                       % (method, urllib.parse.urlsplit(path).path[:80], status, why))


def make_handler(store):
    class Handler(bounded.Handler):
        protocol_version = "HTTP/1.1"

        def do_PUT(self):
            body = self.read_body()
            hdrs = {k: v for k, v in self.headers.items()}
            with store.lock:
                forced = store.next_status.pop(0) if store.next_status else None
            status, why = (forced, "fault") if forced else store.check("PUT", self.path, hdrs, body)
            say_refused(self.server, "PUT", self.path, status, why)
            with store.lock:
                store.log.append({"path": self.path, "status": status, "why": why,
                                  "provider": store.creds["provider"], "time": time.time()})
                if status in (200, 201):
                    store.objects[self.path] = {"body": body, "headers": hdrs, "provider": store.creds["provider"]}
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_POST(self):
            body = self.read_body()
            hdrs = {k: v for k, v in self.headers.items()}
            status, why = store.check("POST", self.path, hdrs, body)
            say_refused(self.server, "POST", self.path, status, why)
            u = urllib.parse.urlsplit(self.path)
            q = urllib.parse.parse_qs(u.query, keep_blank_values=True)
            with store.lock:
                have = store.objects.get(u.path, {"body": b""})["body"]
                if status == 200 and q.get("position", [""])[0] != str(len(have)):
                    status, why = 409, "position"  # the store appends only at the object's end
                store.log.append({"path": self.path, "status": status, "why": why,
                                  "provider": store.creds["provider"], "time": time.time()})
                if status == 200:
                    store.objects[u.path] = {"body": have + body, "headers": hdrs, "provider": "oss"}
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            get = store.presigned_get
            status, body = get(self.path, {k: v for k, v in self.headers.items()}) if get else (405, b"")
            say_refused(self.server, "GET", self.path, status, "presigned URL")
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


class _Fields(dict):
    """A head's fields as the loop read them (lower-case names), looked up in any case."""

    def get(self, name, default=None):
        return super().get(name.lower(), default)


def start(store, port=0, cert=None, key=None):
    ctx = None
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
    # Its handshake is made in the connection's own thread, within the head's time (bounded.py).
    srv = bounded.Server(("127.0.0.1", port), make_handler(store), "store", tls=ctx, max_body=MAX_BODY,
                         reasons={"credentials": "credentials the store does not take"},
                         kept=lambda method, target, fields: store.signed(method, target, _Fields(fields)))
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv
