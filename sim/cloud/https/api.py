"""The cloud's API catalogue as the double answers it, with the state the device builds up.

Every request is checked (signature over the raw query, time stamp, encrypted body and its
"t") and recorded, the newest RECORDS of them (RECORDS_SIZE bytes, as they are held: the query
kept as it came, split into its parameters when the records are read); tests read the records
and script faults per API.
"""
import hmac
import json
import os
import secrets
import sys
import threading
import time

from . import codec

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import binding_tokens  # noqa: E402
import bounded  # noqa: E402
import device_conf  # noqa: E402
import device_model  # noqa: E402

TIME_WINDOW_S = 600
# Anyone may send requests: the records keep the newest (GET /state counts the dropped).
RECORDS = 5000
RECORDS_SIZE = bounded.LISTS["requests"]
# A device's call has a dozen parameters; a query of more is refused before it is split.
MAX_PARAMETERS = 256

# API name -> the version (or versions) the device uses.
CATALOGUE = {
    "vexo.device.config.get": "4.1",
    "vexo.device.region.config.get": "1.0",
    "vexo.device.active": "4.1",
    "vexo.device.reset": "4.0",
    "vexo.device.upgrade.get": "4.2",
    "vexo.device.upgrade.silent.get": "4.2",
    "vexo.device.upgrade.status.update": "4.1",
    "vexo.device.versions.update": "4.1",
    "vexo.device.skill.update": "1.0",
    "vexo.device.dynamic.config.get": "1.0",
    "vexo.device.dynamic.config.ack": "1.0",
    "kora.online.debug.log": None,
    "vexo.device.timer.get": "4.0",
    "vexo.device.timer.count": "4.0",
    "vexo.device.storage.config.get": ("3.1", "2.1", "1.1"),
    "vexo.device.domain.certificate.get": "1.0",
    "vexo.device.ipc.storage.secret.get": "1.0",
    "vexo.device.token.create": "1.0",
    "vexo.device.restriction.config.get": "1.0",
    "vexo.device.delete.status.get": "1.0",
    "vexo.device.property.save": "1.0",
    "vexo.device.timer.log.upload": "1.0",
    "vexo.device.construction.config.upload": "1.0",
    "vexo.device.log.report": "1.0",
    "vexo.device.ipc.p2p.config.get": "2.0",
    "vexo.device.ipc.password.update": "1.0",
    "vexo.device.ipc.media.storage.notify.upload.start": "1.0",
    "vexo.device.ipc.media.storage.notify.upload.stop": "1.0",
    "vexo.device.ipc.media.storage.report.event": "1.0",
    "vexo.device.ai.face.aquaintance.sample.get": "2.0",
    "vexo.device.ai.face.report": "2.0",
    "vexo.device.ai.face.new.stranger.report": "2.0",
    "vexo.device.ipc.storage.config.get": "1.0",
    "vexo.device.ai.config.get": ("1.0", "2.0"),
    "vexo.device.ai.detect.result.report": "1.0",
}
# The only calls the device's own auth key signs: everything else takes the key activation
# handed out, so what the cloud keeps for a device goes only to the device it activated.
AUTH_KEY_APIS = ("vexo.device.active", "vexo.device.config.get")
# Two data points of the cloud's own tests, then the gateway's model.
SCHEMA = json.dumps([{"id": 1, "mode": "rw", "type": "obj", "property": {"type": "bool"}},
                     {"id": 2, "mode": "ro", "type": "obj", "property": {"type": "value", "min": 0,
                                                                         "max": 100, "step": 1,
                                                                         "scale": 0}}]
                    + device_model.schema_items())


class CloudApi:
    def __init__(self, base_url, keys, mqtt_host="localhost", token_lifetime=binding_tokens.LIFETIME_S):
        """keys: the folder's storage and media keys and store credentials (cloud_keys.py)."""
        self.lock = threading.Lock()
        self.base_url = base_url
        self.mqtt_host = mqtt_host
        self.keys = keys
        self.devices = {}      # uuid -> auth key
        self.tokens = binding_tokens.Book(token_lifetime)
        self.activated = {}    # devId -> {"uuid", "secKey", "localKey"}
        # Set: no activation signed with the built-in AUTHKEY (below).
        self.own_identities_only = False
        self.shared_refused = 0
        self.records = bounded.Kept("double: GET /requests", RECORDS, RECORDS_SIZE, "GET /state")  # in order
        self.faults = {}       # api -> fault dict (kept until cleared; "once" drops it after use)
        self.firmware = {}     # offered firmware: {"name", "version", "type", "data"}
        self.cert_store = {}   # domain -> base64 DER of a CA
        self.time_offset = 0
        # The device's zone: one setting for every reply that carries it, changed only on purpose
        # (control "/zone"), so the device's clock does not jump between two of its own answers.
        self.zone = "+01:00"
        self.dst_intervals = [[1711846800, 1729990800]]
        self.files_url = base_url.rsplit("/", 1)[0] + "/fw/"

    # ---- control ----
    def add_device(self, uuid, auth_key):
        with self.lock:
            self.devices[uuid] = auth_key

    def add_token(self, token, region="AY"):
        self.tokens.add(token, region)

    def set_fault(self, api, fault):
        with self.lock:
            if fault:
                self.faults[api] = fault
            else:
                self.faults.pop(api, None)

    def zone_offset(self, at=None):
        """Seconds east of UTC of the device's local wall clock at a time (now by default)."""
        sign = -1 if self.zone.startswith("-") else 1
        h, m = self.zone.lstrip("+-").split(":")
        t = self.now() if at is None else at
        dst = any(a <= t < b for a, b in self.dst_intervals)
        return sign * (int(h) * 3600 + int(m) * 60) + (3600 if dst else 0)

    def now(self):
        return int(time.time()) + self.time_offset

    def urls(self):
        https = self.base_url
        return {"httpUrl": https.replace("https://", "http://", 1), "httpsUrl": https,
                "httpsPSKUrl": https, "mqttsUrl": self.mqtt_host, "mqttUrl": self.mqtt_host,
                "mediaMqttUrl": self.mqtt_host}

    # ---- request handling ----
    def _key_for(self, q):
        if "uuid" in q:
            return self.devices.get(q["uuid"]) if q.get("a") in AUTH_KEY_APIS else None
        dev = self.activated.get(q.get("devId", ""))
        return dev["secKey"] if dev else None

    def _sign_error(self, params, q, key):
        """Why a request's query is not signed by a device the double knows, or None."""
        if params and params[-1][0] != "sign":
            return "sign is not the last parameter"
        names = [n for n, _ in params if n != "sign"]
        if names != sorted(names, key=lambda n: n.encode()):
            return "parameters not sorted"
        if key is None:
            return "unknown device"
        if not hmac.compare_digest(codec.request_sign(params, key).encode(), q.get("sign", "").encode()):
            return "signature error"
        return None

    def signed(self, raw_query):
        """Whether a request's query is signed by a device the double knows: told from its head,
        before a turn is taken for it. The built-in AUTHKEY every unit without factory data
        shares is public: what it signs may be anyone's, and takes no turn or room kept for the
        household (a device activated with it signs with its own key from then on)."""
        try:
            params = codec.split_query(raw_query, MAX_PARAMETERS)
        except codec.TooManyParameters:
            return False
        q = dict(params)
        with self.lock:
            key = self._key_for(q)
        if key == device_conf.BUILT_IN_AUTH_KEY:
            return False
        return self._sign_error(params, q, key) is None

    def handle(self, raw_query, body, tls):
        """Returns (status, reply dict or raw bytes); the request recorded once it is answered, at
        what its record holds."""
        # Named by its first "a" until its parameters are split (by the last, as the device's is read).
        rec = {"api": codec.first_value(raw_query, "a"), "query": raw_query, "body": None, "ok": False, "error": None,
               "tls": tls, "time": time.time()}
        try:
            try:
                params = codec.split_query(raw_query, MAX_PARAMETERS)
            except codec.TooManyParameters as e:
                rec["error"] = str(e)
                return 200, {"t": self.now(), "success": False, "errorCode": "signature error", "errorMsg": str(e),
                             "e": False}
            q = dict(params)
            rec["api"] = q.get("a", "")
            return self._handle(rec, params, q, body)
        finally:
            cost = bounded.size_of(rec)
            with self.lock:
                self.records.append(rec, cost)

    def _handle(self, rec, params, q, body):
        api = rec["api"]
        with self.lock:
            fault = self.faults.get(api)
            if fault and fault.get("once"):
                del self.faults[api]
            key = self._key_for(q)
        rec["error"] = self._sign_error(params, q, key)
        if not rec["error"]:
            try:
                t = int(q.get("t", "x"))
                if abs(t - self.now()) > TIME_WINDOW_S:
                    rec["error"] = "time out of window"
            except ValueError:
                rec["error"] = "no time"
        if not rec["error"]:
            want_v = CATALOGUE.get(api, "missing")
            if want_v == "missing":
                rec["error"] = "unknown api"
            elif q.get("v") not in (want_v if isinstance(want_v, tuple) else (want_v,)):
                rec["error"] = "API_OR_API_VERSION_WRONG"
        if not rec["error"]:
            try:
                rec["body"] = codec.decrypt_form(body, key)
                if str(rec["body"].get("t")) != q.get("t"):
                    rec["error"] = "body time differs"
            except Exception as e:  # noqa: BLE001 - any decode failure is the device's fault
                rec["error"] = "body not decryptable: %s" % e
        if rec["error"]:
            code = "API_OR_API_VERSION_WRONG" if rec["error"] == "API_OR_API_VERSION_WRONG" else "signature error"
            inner = {"t": self.now(), "success": False, "errorCode": code, "errorMsg": rec["error"]}
            if key is None:
                return 200, dict(inner, e=False)
            return 200, codec.encrypt_reply(inner, self.now(), key)
        rec["ok"] = True
        if fault and "error" in fault:
            inner = {"t": self.now(), "success": False, "errorCode": fault["error"]}
            if "errorMsg" in fault:
                inner["errorMsg"] = fault["errorMsg"]
            return self._wrap(inner, key, fault)
        try:
            result = getattr(self, "api_" + api.replace(".", "_"))(q, rec["body"])
        except Exception as e:  # noqa: BLE001
            rec["error"] = "handler failed: %s" % e
            return 200, codec.encrypt_reply({"t": self.now(), "success": False,
                                             "errorCode": "REMOTE_API_RUN_UNKNOW_FAILED"}, self.now(), key)
        if isinstance(result, tuple):  # an error code
            inner = {"t": self.now(), "success": False, "errorCode": result[0]}
        else:
            inner = {"t": self.now(), "success": True}
            if result is not None:
                inner["result"] = result
        if fault and "drop" in fault and isinstance(inner.get("result"), dict):
            inner["result"].pop(fault["drop"], None)
        return self._wrap(inner, key, fault)

    def _wrap(self, inner, key, fault):
        t = self.now()
        if fault and fault.get("unsigned"):
            return 200, dict(inner, e=False)
        reply = codec.encrypt_reply(inner, t, key)
        if fault and fault.get("bad_sign"):
            reply["sign"] = reply["sign"].upper()
        if fault and "status" in fault:
            return int(fault["status"]), reply
        return 200, reply

    def requests_json(self, piece=1 << 16):
        """The records as GET /requests gives them (a JSON list, each record's query split into its
        [name, value] pairs), in pieces of about `piece` bytes: one record's parameters split at a
        time, never all of them at once."""
        with self.lock:
            recs = self.records.list()
        out, size = [b"["], 1
        for i, rec in enumerate(recs):
            text = json.dumps(dict(rec, query=codec.split_query(rec["query"]))).encode()
            out.append(b"," + text if i else text)
            size += len(text) + 1
            if size >= piece:
                yield b"".join(out)
                out, size = [], 0
        out.append(b"]")
        yield b"".join(out)

    # ---- the APIs ----
    def api_vexo_device_config_get(self, q, body):
        other = json.loads(q.get("other", "{}"))
        if self.tokens.region_of(other.get("token")) is None:
            return ("DEV_ID_ILLEGAL",)
        r = self.urls()
        r["stdTimeZone"] = self.zone
        r["dstIntervals"] = self.dst_intervals
        return r

    def api_vexo_device_region_config_get(self, q, body):
        return self.urls()

    def api_vexo_device_active(self, q, body):
        uuid = q["uuid"]
        # Every unit without factory data shares the built-in AUTHKEY, which anyone can read: its
        # signature proves nothing, and an activation would hand the keys of the unit activated
        # under that UUID to whoever asks. One activated so before keeps working; the token stays.
        if self.own_identities_only and self.devices.get(uuid) == device_conf.BUILT_IN_AUTH_KEY:
            with self.lock:
                self.shared_refused += 1
                n = self.shared_refused
            if n == 10 ** (len(str(n)) - 1):  # 1, 10, 100, ...: a count, not a line each
                print("double: refused an activation signed with the built-in AUTHKEY (device %s; %d so far)"
                      % (uuid, n), file=sys.stderr, flush=True)
            return ("DEV_ID_ILLEGAL",)
        # A token lets one activation through: this one uses it up.
        region = self.tokens.use(body.get("token"))
        if region is None:
            return ("DEV_ID_ILLEGAL",)
        with self.lock:
            for dev_id, d in self.activated.items():
                if d["uuid"] == uuid:
                    break
            else:
                dev_id = "vdev" + secrets.token_hex(8)
                d = {"uuid": uuid, "secKey": secrets.token_hex(8), "localKey": secrets.token_hex(8)}
                self.activated[dev_id] = d
            d["region"] = region
            # When, and with which token (its hash): the phone that handed the token over tells by
            # it that its provisioning took (activation_of).
            d["activation"] = {"at": time.time(), "token": binding_tokens.fingerprint(body.get("token"))}
        return {"secKey": d["secKey"], "localKey": d["localKey"], "devId": dev_id,
                "schemaId": "000001s", "schema": SCHEMA, "skillResult": {"p2pId": "p2p-" + dev_id}}

    def activation_of(self, uuid):
        """{"uuid", "devId" (None for a device never activated here), "at" (seconds since the epoch
        of its last activation, None when not known), "token" (binding_tokens.fingerprint of the
        token it used)}: what a phone that provisioned the device asks the control port."""
        with self.lock:
            found = [(dev_id, d) for dev_id, d in self.activated.items() if d.get("uuid") == uuid]
        dev_id, d = found[0] if found else (None, {})  # the one an activation of the uuid takes
        last = d.get("activation") if isinstance(d.get("activation"), dict) else {}
        return {"uuid": uuid, "devId": dev_id, "at": last.get("at"), "token": last.get("token")}

    def _none(self, q, body):
        return None

    api_vexo_device_reset = _none
    api_vexo_device_versions_update = _none
    api_vexo_device_skill_update = _none
    api_vexo_device_dynamic_config_ack = _none
    api_kora_online_debug_log = _none
    api_vexo_device_property_save = _none
    api_vexo_device_timer_log_upload = _none
    api_vexo_device_construction_config_upload = _none
    api_vexo_device_log_report = _none
    api_vexo_device_ipc_media_storage_notify_upload_stop = _none
    api_vexo_device_ipc_media_storage_report_event = _none
    api_vexo_device_ai_face_report = _none
    api_vexo_device_ai_detect_result_report = _none

    def _offer(self, extra_type=False):
        fw = self.firmware
        if not fw or (extra_type and fw.get("taken")):
            return None
        dev = next(iter(self.activated.values()), None)
        key = dev["secKey"] if dev else ""
        r = {"url": self.files_url + fw["name"], "size": str(len(fw["data"])),
             "hmac": codec.firmware_hmac(fw["data"], key), "version": fw["version"]}
        if fw.get("hmac"):
            r["hmac"] = fw["hmac"]
        if extra_type:
            r["type"] = fw.get("type", 0)
        return r

    def api_vexo_device_upgrade_status_update(self, q, body):
        # A device running the new image would report its new version from then on; this board
        # installs nothing, so the silent check stops handing out an offer the device has taken
        # (else every start would upgrade again). An order (MQTT 15) still gets it.
        fw = self.firmware
        if fw and str(body.get("upgradeStatus")) == "2":
            fw["taken"] = True
        return None

    def api_vexo_device_upgrade_get(self, q, body):
        return self._offer()

    def api_vexo_device_upgrade_silent_get(self, q, body):
        return self._offer(extra_type=True)

    def api_vexo_device_dynamic_config_get(self, q, body):
        return {"config": {"stdTimeZone": self.zone, "dstIntervals": self.dst_intervals}, "ackId": "ack-1",
                "validTime": 3600}

    def api_vexo_device_timer_get(self, q, body):
        return {"timers": [], "offset": int(body.get("offset", 0))}

    def api_vexo_device_timer_count(self, q, body):
        return {"count": 0, "lastFetchTime": self.now()}

    def api_vexo_device_storage_config_get(self, q, body):
        return dict(self.keys["store"], provider="s3", bucket="bucket", endpoint="localhost", region="us-east-1",
                    expiration=self.now() + 3600, type=body.get("type"),
                    pathConfig={"log": "/log", "detect": "/detect", "face": "/face"})

    api_vexo_device_ipc_storage_config_get = api_vexo_device_storage_config_get

    def api_vexo_device_ai_config_get(self, q, body):
        return {"aiConfig": {"type": body.get("type", 0) if body else 0, "enable": False}}

    def api_vexo_device_domain_certificate_get(self, q, body):
        return self.cert_store.get(body.get("domain"), "")

    def api_vexo_device_ipc_storage_secret_get(self, q, body):
        return {"encryptKey": self.keys["storage_key"]}

    def api_vexo_device_token_create(self, q, body):
        # A binding token for another device, from the same book as the owner's: one activation, an
        # hour, in the asking device's region, which the device puts before it.
        with self.lock:
            region = str(self.activated.get(q.get("devId", ""), {}).get("region") or "")
        if len(region) != 2 or not region.isalnum() or not region.isascii():
            region = "AY"
        return {"token": self.tokens.issue(region)[2:]}

    def api_vexo_device_restriction_config_get(self, q, body):
        return {"storage": {"mtu": 1024}}

    def api_vexo_device_delete_status_get(self, q, body):
        return None

    def api_vexo_device_ipc_p2p_config_get(self, q, body):
        return {"p2pId": "p2p-" + q.get("devId", ""), "password": "p2ppass", "type": body.get("type")}

    def api_vexo_device_ipc_password_update(self, q, body):
        # Kept for the phone, which learns the device's P2P password from the cloud.
        with self.lock:
            dev = self.activated.get(q.get("devId", ""))
            if dev is not None and isinstance(body.get("password"), str):
                dev["p2pPassword"] = body["password"]
        return None

    def api_vexo_device_ipc_media_storage_notify_upload_start(self, q, body):
        return {"needUpdate": False, "encryptKey": self.keys["media_key"]}

    def api_vexo_device_ai_face_aquaintance_sample_get(self, q, body):
        return {"acquaintance": [{"path": "/face/1.jpg", "id": 1, "encryption": 0, "key": ""}]}

    def api_vexo_device_ai_face_new_stranger_report(self, q, body):
        return {"answer": "ok"}
