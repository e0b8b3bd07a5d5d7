"""The door's live view in headless Chromium: the page browser_view.html does the WebRTC part
(one bundled transport, H.264 with packetization-mode 1, PCMU talk-back from the fake microphone);
this script starts Chromium, drives the page over the DevTools protocol on a pipe only it holds
(no debugging port) and carries the signaling between the page and the door (the offer with
"mode":"webrtc", the authorisation proof and a stun: token; candidates trickled both ways).

Events go to standard output as JSON lines {"event": ...}, as webrtc_view.py writes them; "done"
carries what getStats() said (framesDecoded, frameWidth, the selected pair's candidate types).
With --lines the signaling shares that output ({"to_device": msg}) and door messages are read
from standard input; with --mqtt-port it goes through the cloud double's broker."""
import ctypes
import fcntl
import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import phone_cli
import rtc_signal

# Opened from its file: a file: page is a secure context (the fake microphone can be opened) and
# needs no server on loopback.
PAGE = pathlib.Path(__file__).resolve().with_name("browser_view.html").as_uri()

# The flags this machine needs (no sandbox as root, no network beyond loopback) and those of a
# WebRTC test: real host addresses instead of mDNS names, a fake microphone without a prompt.
# DevTools speaks on the pipe Chromium reads on its descriptor 3 and answers on 4: a debugging
# port would let any local user open pages and read files as this user.
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--disable-features=WebRtcHideLocalIpsWithMdns",
    "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
    "--autoplay-policy=no-user-gesture-required", "--remote-debugging-pipe",
]
PIPE_FDS = (3, 4)  # Chromium's ends: commands in, replies and events out
LIVE = []  # the browsers started and not yet closed, with their profiles
REPLY_SECONDS = 30


def emit(event, **kw):
    kw["event"] = event
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


class DevTools:
    """The browser over its DevTools pipe: each message is JSON ended by a NUL byte. Calls go to
    the browser, or with session= to a target attached in flat mode (the page's, `page`)."""

    def __init__(self, commands, replies):
        self.commands, self.replies = commands, replies  # our ends of the two pipes
        self.pending = b""
        self.next_id = 0
        self.page = None

    def call(self, method, session=None, waiting=None, **params):
        """The result of one call; RuntimeError for an error reply, a closed pipe, or no reply:
        within REPLY_SECONDS, or before waiting() gives a reason to stop waiting."""
        self.next_id += 1
        mid = self.next_id
        m = {"id": mid, "method": method, "params": params}
        if session:
            m["sessionId"] = session
        data = json.dumps(m).encode() + b"\0"
        while data:
            data = data[os.write(self.commands, data):]
        if not waiting:
            deadline = time.monotonic() + REPLY_SECONDS
            waiting = lambda: None if time.monotonic() < deadline else "no reply to %s within %d s" % (
                method, REPLY_SECONDS)
        while True:
            m = self._message(waiting)
            if m.get("id") == mid:  # events and other sessions' messages are not asked for
                if "error" in m:
                    raise RuntimeError("%s: %s" % (method, m["error"]))
                return m.get("result", {})

    def _message(self, waiting):
        while b"\0" not in self.pending:
            why = waiting()
            if why:
                raise RuntimeError(why)
            if select.select([self.replies], [], [], 0.1)[0]:
                chunk = os.read(self.replies, 1 << 16)
                if not chunk:
                    raise RuntimeError("chromium closed its DevTools pipe")
                self.pending += chunk
        text, _, self.pending = self.pending.partition(b"\0")
        return json.loads(text)

    def eval(self, expr):
        r = self.call("Runtime.evaluate", session=self.page, expression=expr, awaitPromise=True,
                      returnByValue=True)
        if "exceptionDetails" in r:
            d = r["exceptionDetails"]
            raise RuntimeError((d.get("exception") or {}).get("description") or d.get("text"))
        return r.get("result", {}).get("value")


def _end_with_parent():
    # Chromium outlives a viewer that was killed before it could close it: the kernel ends it then.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _child_side(ends):
    """Run in the child before Chromium: its ends of the pipe on 3 and 4, and an end with ours."""
    # Moved out of the way first, so that neither end lands on the other's number. 3 and 4 are
    # open in the parent (ours at the least), so none of Popen's own descriptors is there.
    high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in ends]
    for fd, number in zip(high, PIPE_FDS):
        os.dup2(fd, number)
    _end_with_parent()


class Chromium:
    def __init__(self, binary, log):
        # Opened before the profile is made: a log that cannot be opened leaves nothing behind. It
        # is appended to on the one writer's terms, in the folder check_args looked at and holds:
        # the owner's file, or a new one of the owner's alone, never through a link or into
        # another user's file or folder.
        log = log.open_append(0o600) if log else subprocess.DEVNULL
        fds = []
        self.proc, self.ended = None, False
        self.dir = tempfile.mkdtemp(prefix="door-view-")  # the profile: 0700, removed by close()
        LIVE.append(self)  # a second Ctrl-C from here on kills it (ask_stop)
        try:
            # Its shared-memory files (org.chromium.Chromium.*, in the temporary folder without
            # /dev/shm) go into our folder, removed with it. In a session of its own, a Ctrl-C at the
            # terminal reaches this viewer only, which then closes the session and the browser.
            tmp = os.path.join(self.dir, "tmp")
            os.mkdir(tmp)
            # Its crash reporter's database and dconf's files go under HOME and the XDG folders:
            # ours, in the profile, not the user's own.
            home = os.path.join(self.dir, "home")
            os.mkdir(home, 0o700)
            own = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                   "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                   "XDG_DATA_HOME": os.path.join(home, ".local", "share"), "XDG_RUNTIME_DIR": home}
            commands_in, commands_out = os.pipe()
            fds += [commands_in, commands_out]
            replies_in, replies_out = os.pipe()
            fds += [replies_in, replies_out]
            self.proc = subprocess.Popen([binary] + CHROMIUM_FLAGS + ["--user-data-dir=" + self.dir, PAGE],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         env=dict(os.environ, TMPDIR=tmp, **own), start_new_session=True,
                                         pass_fds=PIPE_FDS,
                                         preexec_fn=lambda: _child_side((commands_in, replies_out)))
        except BaseException:
            for fd in fds:
                os.close(fd)
            shutil.rmtree(self.dir, ignore_errors=True)
            LIVE.remove(self)
            raise
        finally:
            if log is not subprocess.DEVNULL:
                os.close(log)  # Chromium has its own
        os.close(commands_in)
        os.close(replies_out)
        self.tools = DevTools(commands_out, replies_in)

    def page(self, timeout):
        """The DevTools, attached to our page; raises when Chromium does not come up."""
        deadline = time.monotonic() + timeout

        def starting():
            if STOP:
                return "stopped"
            if self.proc.poll() is not None:
                return "chromium exited with %d" % self.proc.returncode
            if time.monotonic() >= deadline:
                return "chromium did not open its page within %.0f s" % timeout
            return None

        while True:
            for t in self.tools.call("Target.getTargets", waiting=starting).get("targetInfos", []):
                if t.get("type") == "page" and t.get("url", "").startswith(PAGE):
                    self.tools.page = self.tools.call("Target.attachToTarget", targetId=t["targetId"],
                                                      flatten=True)["sessionId"]
                    return self.tools
            why = starting()
            if why:
                raise RuntimeError(why)
            time.sleep(0.1)

    def _group(self, sig):
        """Signals Chromium's session (the browser and its helpers); False once none is left."""
        try:
            os.killpg(self.proc.pid, sig)
            return True
        except ProcessLookupError:
            return False

    def _group_ended(self, seconds):
        """True once nothing of the session is left, False when some of it outlives `seconds`."""
        deadline = time.monotonic() + seconds
        while self._group(0):
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)
        return True

    def kill(self):
        """At once, on a second Ctrl-C: the whole session killed, then its profile removed (once
        nothing of it is left to write there again)."""
        if self.proc and not self.ended:
            self._group(signal.SIGKILL)
            try:  # the browser, our child, stays in its group until reaped
                os.waitpid(self.proc.pid, 0)
            except ChildProcessError:  # reaped already
                pass
            self._group_ended(2)
        shutil.rmtree(self.dir, ignore_errors=True)

    def close(self):
        self._group(signal.SIGTERM)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self._group(signal.SIGKILL)
            self.proc.wait()
        # Its helpers (the network service) outlive the browser for a moment and still write into
        # the profile: a folder removed before they end comes back and stays in the temporary folder.
        if not self._group_ended(5):
            self._group(signal.SIGKILL)
            self._group_ended(2)
        self.ended = True  # its session's number may be another's from now on
        os.close(self.tools.commands)
        os.close(self.tools.replies)
        shutil.rmtree(self.dir, ignore_errors=True)
        LIVE.remove(self)


# Set by the first Ctrl-C, SIGTERM or SIGHUP: the view ends as its end would (summary, hang-up,
# browser closed); a second one ends the program at once, with the browser killed and its profile
# removed.
STOP = []


def ask_stop(sig, _frame):
    phone_cli.terminal_closed()
    if STOP:
        for browser in LIVE:
            browser.kill()
        os._exit(130)
    STOP.append(sig)


def run(args, transport):
    browser = Chromium(args.chromium, args.browser_log)
    state = {"frames": 0, "width": 0, "height": 0}
    try:
        try:
            tools = browser.page(args.start_timeout)
            # The page's script is part of coming up: seconds on a loaded machine.
            deadline = time.monotonic() + args.start_timeout
            while tools.eval("typeof window.viewer") != "object":
                if time.monotonic() > deadline or STOP:
                    raise RuntimeError("the page did not load")
                time.sleep(0.05)
        except Exception as err:  # noqa: BLE001 - any failure here means no browser to test with
            if STOP:
                # Cut short by Ctrl-C, not failed: the summary of a view that got nothing.
                emit("done", frames=0, width=0, height=0)
                return
            emit("done", error="chromium could not start: %s" % err, frames=0, width=0, height=0)
            raise phone_cli.Failure("chromium could not start: %s" % err)
        emit("browser", version=tools.call("Browser.getVersion").get("product"))
        servers = rtc_signal.ice_servers(args)
        sdp = tools.eval("viewer.offer(%s, %s)" % (json.dumps(servers), "true" if args.talk else "false"))
        sid = rtc_signal.new_session_id()
        msg = rtc_signal.offer_msg(args, sdp)
        state["t_offer"] = time.monotonic()
        offer = rtc_signal.Offer(transport, rtc_signal.message("offer", args.me, args.dev, sid, msg))
        emit("offer", session=sid, sdp_bytes=len(sdp))
        answered = False
        pending = []  # door candidates that came before the answer
        stats = {}
        next_stats = 0.0
        deadline = state["t_offer"] + args.timeout
        while time.monotonic() < deadline and not STOP:
            if not answered:
                offer.again()
            for line in tools.eval("viewer.takeCandidates()") or []:
                # The door takes "a=candidate:..." lines over UDP only; the end needs no message.
                if line and " udp " in line.lower():
                    transport.send(rtc_signal.message("candidate", args.me, args.dev, sid,
                                                      {"candidate": "a=%s\r\n" % line}))
            m = transport.recv(0)
            while m:
                hdr, body = m.get("header", {}), m.get("msg", {})
                # Another viewer's session on the same account is not this one's.
                kind = hdr.get("type") if hdr.get("sessionid") in (None, sid) else None
                if kind == "answer" and not answered:  # a repeated answer is ignored
                    answered = True
                    state["t_answer"] = time.monotonic()
                    emit("answer", sdp_bytes=len(body.get("sdp", "")))
                    tools.eval("viewer.answer(%s)" % json.dumps(body["sdp"]))
                    for c in pending:
                        tools.eval("viewer.addCandidate(%s)" % json.dumps(c))
                    pending = []
                elif kind == "candidate":
                    line = rtc_signal.device_candidate(body.get("candidate", ""))
                    c = "candidate:" + line if line else None
                    if answered:
                        tools.eval("viewer.addCandidate(%s)" % json.dumps(c))
                    else:
                        pending.append(c)
                elif kind == "disconnect":
                    emit("disconnect", close_reason=body.get("close_reason"),
                         close_reason_local=body.get("close_reason_local"))
                    state["door_closed"] = body
                    deadline = 0
                    break
                m = transport.recv(0)
            now = time.monotonic()
            if now >= next_stats:
                stats = tools.eval("viewer.stats()") or {}
                if stats.get("connection") == "connected" and "t_connected" not in state:
                    state["t_connected"] = now
                if stats.get("framesDecoded") and "t_first_frame" not in state:
                    state["t_first_frame"] = now
                if stats.get("framesDecoded", 0) >= args.frames and (not args.talk or stats.get("audioSent", 0) >= 50):
                    break
                # Often while the picture is awaited (the figures), rarely afterwards.
                next_stats = now + (0.01 if "t_first_frame" not in state else 0.1)
            time.sleep(0.005)
        t0 = state["t_offer"]
        rel = lambda k: round((state[k] - t0) * 1000, 1) if k in state else None
        emit("done", frames=stats.get("framesDecoded", 0), width=stats.get("frameWidth", 0),
             height=stats.get("frameHeight", 0), codec=stats.get("videoCodec"), pair=stats.get("pair"),
             audio_frames=stats.get("audioPackets", 0), audio_sent=stats.get("audioSent", 0), offers=offer.sent,
             answer_ms=rel("t_answer"), connected_ms=rel("t_connected"), first_frame_ms=rel("t_first_frame"),
             mono={k: state[k] for k in ("t_offer", "t_answer", "t_connected", "t_first_frame") if k in state})
        if "door_closed" not in state and not args.lines:
            # Hang up as the phone's viewer does, so that the door frees the session at once
            # instead of dropping it on its keepalive.
            rtc_signal.hang_up(transport, rtc_signal.message("disconnect", args.me, args.dev, sid,
                                                             {"close_reason_local": 0, "close_reason": 0}))
    finally:
        browser.close()
    if not STOP:
        failed = rtc_signal.viewer_failure(state.get("door_closed"), answered, "t_connected" in state,
                                           args.timeout, offer)
        if failed:
            raise phone_cli.Failure(failed)


def parser(prog=None):
    ap = phone_cli.Parser(prog=prog, description=__doc__ + "\n\n" + phone_cli.DEBUG_HELP)
    rtc_signal.add_viewer_args(ap, "phone-browser")
    ap.add_argument("--frames", type=phone_cli.number("a frame count (1 or more)", 1, integer=True), default=25,
                    help="frames to decode before stopping (25)")
    ap.add_argument("--timeout", type=phone_cli.SECONDS, default=15.0, help="seconds from the offer (15)")
    ap.add_argument("--talk", action="store_true", help="also send the fake microphone as PCMU")
    ap.add_argument("--chromium", default="/usr/bin/chromium", help="the browser to run (/usr/bin/chromium)")
    ap.add_argument("--start-timeout", type=phone_cli.SECONDS, default=30.0, help="seconds for Chromium to come up")
    ap.add_argument("--browser-log", help="file for Chromium's own output, appended to (made the owner's alone)")
    return ap


def check_args(args):
    """A --browser-log that is another user's, or reached through their link or folder, is refused
    before the double is asked (phone_cli.output_path's one line); the place it looked at is kept,
    its folder held."""
    if args.browser_log:
        args.browser_log = phone_cli.output_path(args.browser_log, "--browser-log")


def main(prog=None, given=None):
    """given: options' values that scripts/phone resolved (the device's keys among them)."""
    ap = parser(prog)
    ap.set_defaults(**(given or {}))
    args = ap.parse_args()
    check_args(args)
    rtc_signal.check_viewer_args(ap, args)
    try:
        transport = rtc_signal.open_transport(ap, args)
    except KeyboardInterrupt:
        return 130
    # A stopped viewer closes the session, its browser and page server on the way out.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, ask_stop)
    run(args, transport)
    return 130 if STOP else 0


if __name__ == "__main__":
    phone_cli.run(main, "chromium_view.py")
