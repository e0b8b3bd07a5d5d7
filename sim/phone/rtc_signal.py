"""Signaling of the device's RTC sessions as the phone speaks it: RTC_SIGNALING_MSG JSON
({"header":{...},"msg":{...}}), the WebRTC authorisation proof, and two ways to carry the messages:
JSON lines on standard input/output (for tests that hand them to the device themselves) and
MQTT protocol 302 through the cloud double's broker."""
import argparse
import base64
import hashlib
import hmac
import json
import os
import queue
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phone_cli  # noqa: E402


def auth_proof(p2p_password, local_key, dev_id):
    """Base64(HMAC-SHA256(key = "<p2p password>:<local key>", message = device id))."""
    key = ("%s:%s" % (p2p_password, local_key)).encode()
    return base64.b64encode(hmac.new(key, dev_id.encode(), hashlib.sha256).digest()).decode()


def message(mtype, sender, dev_id, session_id, msg, trace_id=""):
    return {"header": {"from": sender, "to": dev_id, "sub_dev_id": "", "sessionid": session_id, "moto_id": "",
                       "type": mtype, "trace_id": trace_id}, "msg": msg}


VIEWER_NEEDS = ("dev", "p2p_password", "local_key", "stun")


def hang_up(transport, msg, seconds=3):
    """Sends a hang-up and waits for the broker to take it; with the broker or the connection gone
    (scripts/run stopped) there is nobody left to tell, and that is no error."""
    try:
        sent = transport.send(msg)
        if hasattr(sent, "wait_for_publish"):
            sent.wait_for_publish(seconds)
    except (OSError, RuntimeError, ValueError):
        pass


def turn_server(text):
    """An argparse type: IP:PORT:USER:PASSWORD (the password is not echoed)."""
    parts = text.split(":")
    if len(parts) != 4 or not all(parts):
        raise argparse.ArgumentTypeError("a TURN server is IP:PORT:USER:PASSWORD, this one has %d "
                                         "parts" % len(parts))
    phone_cli.ip_port(":".join(parts[:2]))
    return text


def add_viewer_args(ap, me):
    """The options every viewer takes: who it is and whom it asks, the servers, the signaling path.
    --dev, --p2p-password, --local-key and --stun are needed (scripts/phone fills them from the
    double of scripts/run); check_viewer_args says which are missing."""
    ap.add_argument("--dev", help="device id (header.to)")
    ap.add_argument("--me", default=me, help="this viewer's id (header.from)")
    phone_cli.add_device_secrets(ap)
    ap.add_argument("--stun", type=phone_cli.ip_port, help="numeric IP:port of the STUN server given to the device")
    ap.add_argument("--turn", type=turn_server, help="IP:port:user:password of a TURN server for both sides")
    ap.add_argument("--lines", action="store_true", help="signaling as JSON lines on stdin/stdout")
    ap.add_argument("--mqtt-port", type=phone_cli.port, help="signaling through the double's broker on this port")


def check_viewer_args(ap, args):
    phone_cli.device_secrets_of(args)
    missing = ["--" + n.replace("_", "-") for n in VIEWER_NEEDS if not getattr(args, n)]
    if missing:
        ap.error("%s needed (scripts/phone takes them from the double of scripts/run)" % ", ".join(missing))


def broker_password(args):
    """The broker's password for the user "cloud", never an option (anyone's ps shows those): as
    scripts/phone resolved it from its double, else the secret of the double of scripts/run
    (GW_RUN_STATE); None where there is none to read (the broker then refuses the login)."""
    if getattr(args, "mqtt_password", None):
        return args.mqtt_password
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
    import control
    try:
        return control.read_secret(phone_cli.run_state())
    except (OSError, ValueError):
        return None


def open_transport(ap, args):
    if args.lines:
        return LineTransport()
    if args.mqtt_port:
        return MqttTransport(args.mqtt_port, args.dev, args.local_key, broker_password(args))
    ap.error("give --lines or --mqtt-port")


def ice_servers(args):
    """The offer's "token": the STUN server, and the TURN server with its credentials when given."""
    servers = [{"urls": "stun:%s" % args.stun}]
    if args.turn:
        host, port, user, pw = args.turn.split(":")
        servers.append({"urls": "turn:%s:%s" % (host, port), "username": user, "credential": pw})
    return servers


def offer_msg(args, sdp):
    """The offer's "msg" member for a WebRTC session with the authorisation proof."""
    return {"sdp": sdp, "token": ice_servers(args), "mode": "webrtc",
            "auth": auth_proof(args.p2p_password, args.local_key, args.dev)}


# What a person can do about the door's "close_reason" (the others are numbers in the summary).
CLOSE_REASONS = {
    7: "the proof was refused: wrong local key or P2P password?",
    12: "the gateway's session table is full: another phone's session has to end first",
}


def closed_text(body, connected):
    """The door's "disconnect" in one line: a refusal of the offer, or the end of a connected session."""
    reason = body.get("close_reason")
    text = "%s: close_reason %s" % ("the door closed the session" if connected else "refused", reason)
    return text + (" (%s)" % CLOSE_REASONS[reason] if reason in CLOSE_REASONS else "")


# An app sends its offer again while the door has not answered it: one the door could not take yet
# (a gateway that has just come online and is still starting its sessions) or that was lost is
# answered the next time. The same session each time: a door that has it already takes the
# repeat for nothing, and its answer to the first stands.
OFFER_AGAIN = 2.0  # seconds


class Offer:
    """An offer sent at once and, through again(), every OFFER_AGAIN s while the caller still waits
    for the answer; sent counts them."""

    def __init__(self, transport, msg):
        self.transport, self.msg, self.sent, self.handed = transport, msg, 0, []
        self._send()

    def _send(self):
        self.handed.append(self.transport.send(self.msg))
        self.sent += 1
        self.due = time.monotonic() + OFFER_AGAIN

    def broker_silent(self):
        """The broker (host:port) that never took the phone's login or any of its offers, which
        therefore reached no door; None where one was taken, or off the broker."""
        where = getattr(self.transport, "where", None)
        if where is None:
            return None
        if self.transport.subscribed.is_set() and any(_taken(h) for h in self.handed):
            return None
        return where

    def again(self):
        if time.monotonic() >= self.due:
            self._send()


def _taken(handed):
    """True when the broker acknowledged a publication (paho's message info)."""
    try:
        return bool(handed is not None and handed.is_published())
    except (ValueError, RuntimeError):  # never queued, or refused for want of a connection
        return False


def unanswered(offer, timeout):
    """The line of an offer the door never answered: what was sent, and where to look. A broker
    that took none of it is named instead: the door cannot have heard it."""
    times = "%d time%s in %g s" % (offer.sent, "" if offer.sent == 1 else "s", timeout)
    broker = offer.broker_silent()
    if broker:
        return ("the cloud double's broker (%s) did not answer: the offer (sent %s) reached no door: %s"
                % (broker, times, phone_cli.double_hint(TimeoutError())))
    return ("the door did not answer the offer (sent %s): is the gateway online? scripts/board "
            "query cloud says \"cloud_link\":\"online\" once the door can be watched" % times)


def viewer_failure(closed, answered, connected, timeout, offer):
    """The one line a viewer ends with, status 1, when the door refused or closed its session or it
    never connected, as scripts/phone live does; None when it connected and the door let it end."""
    if closed is not None:
        return closed_text(closed, connected)
    if not answered:
        return unanswered(offer, timeout)
    if not connected:
        return "no connection within %g s of the offer" % timeout
    return None


def new_session_id():
    return uuid.uuid4().hex


def device_candidate(line):
    """The device writes "a=candidate:N 1 UDP prio ip port typ T\\r\\n"; a browser wants the part
    after "candidate:". Empty for the end-of-gathering marker."""
    line = line.strip()
    if line.startswith("a="):
        line = line[2:]
    if line.startswith("candidate:"):
        line = line[len("candidate:"):]
    return line


class LineTransport:
    """Messages as JSON lines: {"to_device": msg} written to stdout, device messages read from stdin."""

    def __init__(self):
        self.inbox = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                self.inbox.put(json.loads(line))
            except ValueError:
                pass
        self.inbox.put(None)

    def send(self, msg):
        sys.stdout.write(json.dumps({"to_device": msg}) + "\n")
        sys.stdout.flush()

    def recv(self, timeout):
        try:
            return self.inbox.get(timeout=timeout) if timeout else self.inbox.get_nowait()
        except queue.Empty:
            return None


class MqttTransport:
    """Protocol 302 through the double's broker, as the cloud relays it: the offer goes to
    smart/device/in/<dev> in the 2.2 envelope; the device's 302 messages come back on
    smart/device/out/<dev>."""

    def __init__(self, port, dev_id, local_key, password):
        sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "cloud", "mqtt"))
        import envelope
        import paho.mqtt.client as mqtt
        self.envelope = envelope
        self.dev_id, self.local_key = dev_id, local_key
        # The cipher's first use loads the crypto library's back end (tens of ms): done here, so
        # that it does not delay the offer.
        envelope.pack22("{}", local_key, 0)
        self.inbox = queue.Queue()
        self.seq = int(time.time()) & 0xFFFF
        self.c = mqtt.Client(client_id="phone-" + uuid.uuid4().hex[:8], protocol=mqtt.MQTTv311)
        phone_cli._control().owners_mqtt(self.c)  # its password is the double's secret
        self.c.username_pw_set("cloud", password)
        self.c.on_message = self._on_message
        self.subscribed = subscribed = threading.Event()
        # Ready once the broker acknowledged the subscription: an answer can then never be missed,
        # and the first offer is not held behind the broker's set-up of this client.
        refused = []

        def connected(c, u, f, rc):
            if rc:  # a login the broker refused: no password, or not the double's secret
                refused.append(rc)
                subscribed.set()
            else:
                c.subscribe("smart/device/out/" + dev_id, 1)
        self.c.on_connect = connected
        self.c.on_subscribe = lambda c, u, mid, qos: subscribed.set()
        # Inside scripts/run's network lab the broker is at the lab's cloud address.
        host = os.environ.get("GW_PHONE_MQTT_HOST", "127.0.0.1")
        self.where = "%s:%d" % (host, port)
        with phone_cli.reaching("the cloud double's broker (%s:%d)" % (host, port), phone_cli.double_hint):
            self.c.connect(host, port, 30)
        self.c.loop_start()
        subscribed.wait(5)
        if refused:
            self.c.loop_stop()
            raise phone_cli.Failure("the cloud double's broker (%s:%d) refused the login (%s): the phone takes the "
                                    "password from the double of scripts/run, as the user who started it"
                                    % (host, port, mqtt.connack_string(refused[0]).lower()))

    def _on_message(self, client, userdata, m):
        try:
            obj = self.envelope.unpack22(m.payload, self.local_key)
        except (ValueError, KeyError):
            return
        if obj.get("protocol") == 302 and isinstance(obj.get("data"), dict):
            self.inbox.put(obj["data"])

    def send(self, msg):
        self.seq += 1
        text = self.envelope.message(302, msg, int(time.time()))
        return self.c.publish("smart/device/in/" + self.dev_id, self.envelope.pack22(text, self.local_key, self.seq), 1)

    def recv(self, timeout):
        try:
            return self.inbox.get(timeout=timeout) if timeout else self.inbox.get_nowait()
        except queue.Empty:
            return None
