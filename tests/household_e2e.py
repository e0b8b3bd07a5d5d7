#!/usr/bin/python3
"""The household scenario, end to end, on a fresh device root: the steps a person takes with
scripts/run, scripts/board and scripts/phone (README, "A household, step by step"), against the
gateway binary, the cloud double, its broker and the counterparts of sim/.

  1. unprovisioned, the gateway opens its access point; the phone joins it (the lab's DHCP) and
     hands over router and binding token (without network namespaces: over loopback);
  2. it joins the router, activates, comes online, reports, and records to the cloud ("alltime");
  3. door button 1: the chime, the call on the bus, the doorbell notification with its picture;
  4. live view peer-to-peer and in a WebRTC viewer, the door heard, talk-back reaching the
     speaker, door 1 unlocked from the phone;
  5. a visitor's motion recording on the SD card and the cloud's slices, played back and
     downloaded by the phone and decoded by ffprobe;
  6. a restart comes back online without activating again, settings kept; a reset from the phone
     forgets the activation and opens the access point again.
Throughout, no secret of the run appears in the console, the log files or the uploaded logs.

A step that fails is reported with what it saw and the scenario goes on where it can; the figure
lines ("figure: ...") are the scenario's own measurements.

Usage: household_e2e.py <gateway executable> [--skip REASON]
"""
import glob
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import gateway_e2e as gw  # noqa: E402
from phone_dp_e2e import INITIAL  # noqa: E402  (the order of the reports at MQTT online)
from phone_live_e2e import dominant_hz, ffprobe, tone_wav  # noqa: E402

PHONE = os.path.join(gw.TOP, "scripts", "phone")
BUS = os.path.join(gw.TOP, "sim", "bus", "bus_peer.py")
SKIP = 77
# A sanitizer build on a loaded machine connects and answers slowly: the phone's bound on the
# connection and on each answer only catches a hang.
SLACK = ["--timeout", "180"]
PATIENCE = 300  # s: the bound on what the scenario waits for, which only catches a hang
ONLINE = '{"active_stat":2,"mqtt_online":1,"cloud_link":"online"'
ROUTER = "office"
DOOR_CALL = "02 10 10 10 10 10 10 10 10 15 95 03"  # door 1 calls the handsets


class StepFailed(AssertionError):
    pass


# The device's debug lines (GW_CLOUD_LOG=4) that say when it sent a report, when it took a report's
# acknowledgement (after marking its values), and when a sync pass started packing and what it
# packed.
SENT = re.compile(r"Send MQTT Msg\.P:4 N:(\d+) ")
ACKED = re.compile(r"dp report N:(\d+) acknowledged")
PACKING = "Pack local dp values"
PACKED = re.compile(r"final pack:(\{.*\})")


def repeats_after_ack(reports, console, commanded=(), since=None):
    """The repeats among reports ((data point, value, seq, time) in the order the double took
    them) that the device should not have sent: (faults, None) once the console tells, faults []
    when none; (None, what) while the console lacks a line to tell, what naming it. A repeat is a
    value reported again as it was. The application reports 151 twice as it comes online; any other
    repeat must come from a sync pass that packed the value before the device had taken the
    acknowledgement of the copy before. Data points in commanded are looked at up to the time
    since, when the commands that report them again began."""
    lines = console.splitlines()
    sent, acked, packing, packed = {}, {}, [], {}
    for i, line in enumerate(lines):
        m = SENT.search(line)
        if m:
            sent[int(m.group(1))] = i
        m = ACKED.search(line)
        if m:
            acked.setdefault(int(m.group(1)), i)
        if PACKING in line:
            packing.append(i)
        m = PACKED.search(line)
        if m:
            packed[i] = json.loads(m.group(1))
    last, faults, second_151 = {}, [], True
    for k, v, seq, t in reports:
        if k in commanded and since is not None and t >= since:
            continue
        before, last[k] = last.get(k), (v, seq)
        if before is None or before[0] != v:
            continue
        if k == "151" and second_151:
            second_151 = False
            continue
        if seq not in sent:
            return None, "the device's line of sending N:%d (%s)" % (seq, k)
        start = max((i for i in packing if i < sent[seq]), default=-1)
        pack = next((packed[i] for i in sorted(packed) if start < i < sent[seq]), {})
        if start < 0 or k not in pack:
            faults.append("%s (N:%d) again by the application" % (k, seq))
        elif before[1] not in acked:
            # The double took that report, so the broker acknowledged it: the device says when it
            # took that, and without the line a repeat cannot be told from a fault.
            return None, "the device's line of the acknowledgement of N:%d (%s), which the double took" % (
                before[1], k)
        elif acked[before[1]] < start:
            faults.append("%s (N:%d) packed after N:%d was acknowledged" % (k, seq, before[1]))
    return faults, None


def check(cond, what):
    if not cond:
        raise StepFailed(what)


class Household:
    def __init__(self, exe):
        self.exe = exe
        self.failed = []
        self.figures = []
        self.passphrase = "hh-" + secrets.token_hex(6)
        self.lab = os.environ.get("GW_NO_LAB") != "1"  # as scripts/run: 1 runs it off the lab
        try:
            if self.lab:
                self.run = gw.GatewayRun(exe, "gw_household_", lab="hh%d" % (os.getpid() % 100000))
        except gw.NoLab as e:
            print("household: network namespaces cannot be made here (%s)" % str(e).splitlines()[-1], flush=True)
            self.lab = False
        if not self.lab:
            print("household: off the lab the phone provisions over loopback, without the access point's "
                  "own network", flush=True)
            self.run = gw.GatewayRun(exe, "gw_household_")
        # The device's cloud side says at debug level when it sent, packed and took the
        # acknowledgement of each report: what step 2 judges a repeated report by.
        plain_env = self.run.env
        self.run.env = lambda: dict(plain_env(), GW_CLOUD_LOG=os.environ.get("GW_CLOUD_LOG") == "5" and "5" or "4")
        self.tmp = os.path.join(self.run.top, "phone")
        os.makedirs(self.tmp)
        # The binding token the double accepts: the phone reads it from there, as from scripts/run's.
        self.tokens = os.path.join(self.run.cloud, "tokens")
        # The phone of this run talks to this double and this lab, never to scripts/run's.
        self.env = dict(os.environ, GW_RUN_STATE=self.run.cloud, GW_ROOT=self.run.root,
                        GW_RUN_LAB=self.run.lab_dir if self.lab else os.path.join(self.tmp, "no-lab"))
        self.cs_keys = set()

    # --- tools a person has at hand ---------------------------------------------------------
    def phone(self, *args, timeout=2 * PATIENCE, in_phone_ns=False, check_rc=False, typed=None):
        argv = [PHONE] + list(args)
        if in_phone_ns:
            argv = ["/usr/bin/python3", gw.NETLAB, "phone", self.run.lab_name, "--"] + argv
        r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=self.env, cwd=self.tmp,
                           input=typed)
        if check_rc:
            check(r.returncode == 0, "scripts/phone %s: exit %d\n%s\n%s" % (
                " ".join(args), r.returncode, r.stdout[-1500:], r.stderr[-1500:]))
        return r

    def phone_json(self, *args, timeout=2 * PATIENCE):
        r = self.phone(*args, timeout=timeout)
        lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
        check(lines, "scripts/phone %s printed no summary:\n%s\n%s\n%s" % (
            " ".join(args), r.stdout[-1500:], r.stderr[-2000:], self.log_tail()))
        return json.loads(lines[-1]), r

    def board(self, command):
        return self.run.board(command)

    def ctl(self, path, body=None):
        return self.run.ctl(path, body)

    def log_tail(self, n=3000):
        return self.run.log()[-n:]

    def online(self):
        return self.board("query cloud").startswith(ONLINE)

    def wifi(self):
        try:  # a JSON line, then the networks in reach
            return json.loads(self.board("wifi state").split("\n", 1)[0])
        except ValueError:
            return {}

    def device(self):
        acts = self.ctl("/state").get("activated", {})
        check(acts, "the double has activated no device")
        return list(acts.items())[-1]

    def activations(self):
        return [q for q in self.ctl("/requests") if "active" in q.get("api", "") and q.get("ok")]

    def record(self, name, value, unit):
        line = "figure: %s: %s %s" % (name, value, unit)
        self.figures.append(line)
        print(line, flush=True)

    # --- resource use of the gateway process -------------------------------------------------
    def usage(self):
        """(CPU seconds so far, resident kB) of the gateway process."""
        pid = self.run.gateway_pid()
        check(pid, "the gateway process is not running")
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
        with open("/proc/%d/status" % pid) as f:
            rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        return ticks / os.sysconf("SC_CLK_TCK"), rss

    def sample(self, seconds, stop=lambda: False):
        """CPU share of one core and the highest resident memory over the next seconds (fewer when
        stop() says so), and the seconds sampled."""
        c0, r0 = self.usage()
        t0 = time.time()
        peak = r0
        while time.time() - t0 < seconds and not stop():
            time.sleep(0.5)
            peak = max(peak, self.usage()[1])
        c1, _ = self.usage()
        took = time.time() - t0
        return 100.0 * (c1 - c0) / took, peak, took

    def while_viewing(self, arg_lists, secs):
        """Runs phones at once; the gateway's CPU and memory sampled in the middle of their view,
        for secs - 3 s while every phone still watches (no figure when one ended before 2 s)."""
        started = self.run.log().count("] video start")
        procs = [subprocess.Popen([PHONE] + a + SLACK, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=self.env, cwd=self.tmp) for a in arg_lists]
        got = {}

        def measure():
            # Until every phone sees video the gateway is busy with set-up: measure the viewing.
            if gw.wait_for(lambda: self.run.log().count("] video start") - started >= len(arg_lists) or
                           any(p.poll() is not None for p in procs), PATIENCE, 0.2):
                time.sleep(1)
                cpu, rss, took = self.sample(max(2.0, secs - 3), lambda: any(p.poll() is not None for p in procs))
                if took >= 2.0:
                    got["cpu"], got["rss"] = cpu, rss
        t = threading.Thread(target=measure)
        t.start()
        outs = []
        for p in procs:
            so, se = p.communicate(timeout=2 * PATIENCE)
            lines = [l for l in so.splitlines() if l.startswith("{")]
            outs.append(json.loads(lines[-1]) if lines else {"error": se[-2000:]})
        t.join()
        return outs, got

    # --- the steps ---------------------------------------------------------------------------
    def step(self, name, fn, critical=False):
        print("== %s" % name, flush=True)
        t0 = time.time()
        try:
            fn()
            print("   ok (%.1f s)" % (time.time() - t0), flush=True)
            return True
        except Exception as e:  # a failed step is reported; the scenario goes on where it can
            text = str(e) if isinstance(e, StepFailed) else traceback.format_exc()
            self.failed.append("%s: %s" % (name, text))
            print("   FAILED: %s" % text, flush=True)
            if critical:
                raise
            return False

    def s1_provision(self):
        if self.lab:
            # No cable, the router "office" in reach on channel 11: Wi-Fi it is.
            os.makedirs(os.path.join(self.run.root, "run"), exist_ok=True)
            with open(os.path.join(self.run.root, "run", "radio_scene.json"), "w") as f:
                json.dump({"usb_id": "0bda:f179", "cable": False,
                           "aps": [{"ssid_hex": ROUTER.encode().hex(), "passphrase": self.passphrase,
                                    "channel": 11}]}, f)
        self.t_boot = time.time()
        self.run.start_gateway()
        if not self.lab:
            # Over loopback the phone's datagram goes to the gateway's own port; the board's
            # shortcut stands in where that path is not there.
            deadline = time.time() + 30
            while time.time() < deadline and '"active_stat":0' not in self.board("query cloud"):
                time.sleep(0.5)
            self.phone("provision", "ap", "--host", "127.0.0.1", "--ssid", "home", "--token-file", self.tokens,
                       check_rc=True)
            self.t_handover = time.time()
            if not gw.wait_for(lambda: '"active_stat":0' not in self.board("query cloud"), 20, 0.5):
                print("household: the loopback access-point path did not take the token; provisioning "
                      "through the board's shortcut (scripts/board provision)", flush=True)
                self.t_handover = time.time()
                self.run.provision()
            return
        check(gw.wait_for(lambda: self.wifi().get("access_point") is True, PATIENCE, 0.2),
              "the unprovisioned gateway opened no access point: %s\n%s" % (self.wifi(), self.log_tail()))
        ns = ["/usr/bin/python3", gw.NETLAB, "phone", self.run.lab_name, "--"]
        subprocess.run(ns + ["/usr/sbin/ip", "addr", "flush", "dev", "wlan"], capture_output=True)
        r = subprocess.run(ns + ["busybox", "udhcpc", "-i", "wlan", "-n", "-q", "-t", "10", "-T", "1", "-s",
                                 os.path.join(gw.TOP, "platform", "board", "udhcpc_event.sh")],
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, "the phone got no address from the access point: %s %s" % (r.stdout, r.stderr))
        # The phone sends until the gateway has taken it (its listener may still be starting); it
        # answers once the double saw the gateway activate and come online.
        end = time.time() + PATIENCE
        while time.time() < end:
            handed = time.time()
            self.phone("provision", "ap", "--host", gw.LAB_AP, "--ssid", ROUTER, "--password-stdin",
                       "--token-file", self.tokens, in_phone_ns=True, check_rc=True, typed=self.passphrase + "\n")
            if gw.wait_for(lambda: self.wifi().get("access_point") is False, 3, 0.2):
                break
        self.t_handover = handed
        check(self.wifi().get("access_point") is False,
              "the access point stayed open after provisioning: %s\n%s" % (self.wifi(), self.log_tail()))

    def s2_online(self):
        check(gw.wait_for(self.online, PATIENCE, 0.2),
              "not online: %s %s\n%s" % (self.board("query cloud"), self.wifi(), self.log_tail()))
        self.record("provisioning handed over -> MQTT online", "%.2f" % (time.time() - self.t_handover), "s")
        if self.lab:
            check(self.wifi().get("station_ssid") == ROUTER, "not on the router: %s" % self.wifi())
        self.dev_id, d = self.device()
        self.secrets = {"router passphrase": self.passphrase, "binding token": gw.TOKEN,
                        "auth key": gw.DEVICE.split(":")[1], "local key": d["localKey"], "sec key": d["secKey"]}

        def reports():
            got = []
            for r in self.ctl("/mqtt/reports", {})["received"]:
                m = r.get("msg") or {}
                if m.get("protocol") == 4:
                    got.extend((k, v, r.get("seq"), r.get("time")) for k, v in m["data"]["dps"].items())
            return got
        got = gw.wait_for(lambda: (lambda g: g if set(INITIAL) <= {k for k, *_ in g} else None)(reports()),
                          PATIENCE, 0.5) or []
        first = {}
        for k, v, *_ in got:
            check(first.setdefault(k, v) == v, "%s reported again with another value: %s" % (k, got))
        check(list(first)[:len(INITIAL)] == INITIAL, "initial reports: %s" % got)
        # Settings of the household: motion alarm (most sensitive), SD recording on motion events.
        self.settings = {"134": True, "106": "2", "150": True, "151": "0"}
        commanded = time.time()
        for _ in range(3):  # sent again while the reports of coming online fill the MQTT slots
            r = self.phone("dp", *sum([[k, json.dumps(v).strip('"')] for k, v in self.settings.items()], []),
                           "--wait", str(PATIENCE // 3))
            if r.returncode == 0:  # every report came
                break
        check(r.returncode == 0, "settings not reported back:\n%s%s" % (r.stdout, r.stderr))
        # A value reported again as it was is the application's second report of 151, or a sync
        # pass's (two seconds after the MQTT connection or a failed report) of a value whose
        # acknowledgement the device had not yet taken: on a loaded machine 239-242 came twice.
        # Told by the device's own lines, which come before the report reaches the double; the
        # settings' own reports are not repeats.
        lacking = []

        def judge():
            faults, what = repeats_after_ack(reports(), self.run.log(), self.settings, commanded)
            lacking[:] = [what]
            return None if faults is None else [faults]
        judged = gw.wait_for(judge, PATIENCE, 0.5)
        check(judged, "repeated reports not judged: %s is missing from the console after %d s\n%s" % (
            lacking[0], PATIENCE, self.log_tail()))
        check(judged[0] == [], "reported again after the acknowledgement, or by the application: %s\n%s" % (
            judged[0], self.log_tail()))
        # The double orders "alltime": the gateway asked for the order and records.
        check(gw.wait_for(lambda: any(n.get("kind") == "start" for n in self.ctl("/cs/notices", {})["notices"]),
                          PATIENCE, 0.5), "no cloud recording started: %s" % self.ctl("/cs/notices", {}))
        time.sleep(2)
        cpu, rss, _ = self.sample(5)
        self.record("gateway idle (online, recording to the cloud)", "CPU %.1f %% of a core, RSS %d" % (cpu, rss),
                    "kB")

    def s3_door_call(self):
        bus_log = os.path.join(self.tmp, "handset.log")
        with open(bus_log, "w") as out:
            handset = subprocess.Popen(["/usr/bin/python3", BUS, "--root", self.run.root, "listen", "--seconds",
                                        str(3 * PATIENCE)], stdout=out, stderr=subprocess.STDOUT)
        # The phone shows what reaches the cloud after it starts watching: press after that.
        notes_log = os.path.join(self.tmp, "notifications.log")
        with open(notes_log, "w") as out:
            notes = subprocess.Popen([PHONE, "notifications", "--count", "1", "--timeout", str(PATIENCE), "--out",
                                      os.path.join(self.tmp, "notify")], stdout=out, stderr=subprocess.STDOUT,
                                     env=self.env)
        try:
            check(gw.wait_for(lambda: "# connected" in open(bus_log).read(), PATIENCE), "the handset did not connect")
            check(gw.wait_for(lambda: "watching notifications" in open(notes_log).read() or notes.poll() is not None,
                              PATIENCE) and notes.poll() is None,
                  "the phone is not watching notifications:\n%s" % open(notes_log).read()[-1500:])
            t_press = time.time()
            check(self.board("press door1 300") == "ok\n", "the board refused the press")
            check(gw.wait_for(lambda: "gpio 79 1" in self.board("events"), PATIENCE, 0.1),
                  "no chime: %s" % self.board("events")[-1500:])
            check(gw.wait_for(lambda: DOOR_CALL in open(bus_log).read(), PATIENCE, 0.1),
                  "the handset saw no door call:\n%s" % open(bus_log).read()[-1500:])
            notes.wait(timeout=PATIENCE + 60)
            so = open(notes_log).read()
            check(notes.returncode == 0 and "doorbell picture" in so and "JPEG 640x360" in so,
                  "no doorbell notification with the door's picture at the phone:\n%s\n%s" % (
                      so[-3000:], self.log_tail()))
            events = self.ctl("/notify/events", {"since": t_press})["events"]
            for kind, label in (("mqtt43", "doorbell event (MQTT 43)"), ("dp", "data point 154 (picture URL)")):
                times = [e["time"] for e in events if e["kind"] == kind and (kind != "dp" or e.get("dp") == 154)]
                if times:
                    self.record("door press -> %s at the double" % label, "%.2f" % (min(times) - t_press), "s")
        finally:
            for p in (handset, notes):
                if p.poll() is None:
                    p.kill()
                p.wait()

    def s4_p2p_live(self):
        # The phone's own session (P2P mode): the main stream and the door's microphone.
        # The phone watches until it has the pictures and the sound it is to check, however long a
        # loaded machine takes to send them.
        outs, use = self.while_viewing([["live", "--frames", str(self.P2P_FRAMES), "--audio-bytes",
                                         str(self.P2P_SOUND), "--secs", str(PATIENCE), "--out", "door.h264",
                                         "--audio", "door.ul"]], 6)
        out = outs[0]
        check("error" not in out and out.get("size") == [1280, 720], "P2P live view: %s" % out)
        check(out.get("frames", 0) >= self.P2P_FRAMES, "too few P2P frames: %s" % out)
        # Every packet of the channel in the order sent (one RTP sequence), times never going back:
        # the gateway may move a lagging viewer on to a newer I frame, but loses nothing it sent.
        check(out.get("video_seq_holes") == 0 and out.get("video_pts_back") == 0 and out.get("audio_pts_back") == 0,
              "the P2P stream has holes or goes back: %s" % out)
        probe, err = ffprobe(os.path.join(self.tmp, "door.h264"), "-count_frames", "-show_streams")
        s = (probe.get("streams") or [{}])[0]
        check((s.get("codec_name"), s.get("width"), s.get("height")) == ("h264", 1280, 720),
              "the P2P video is not H.264 1280x720: %s %s" % (s, err))
        check(not err.strip(), "the P2P main stream the phone saved has decode errors (%s frames read): %s" % (
            s.get("nb_read_frames"), err.strip()[:600]))
        check(int(s.get("nb_read_frames", 0)) >= self.P2P_FRAMES, "too few P2P frames decoded: %s" % s)
        check(out.get("audio_bytes", 0) >= self.P2P_SOUND, "the door was not heard over P2P: %s" % out)
        probe, err = ffprobe(os.path.join(self.tmp, "door.ul"), "-f", "mulaw", "-ar", "8000", "-show_streams")
        check(probe.get("streams") and not err.strip(), "the P2P audio does not decode: %s" % err)
        self.figure_session("P2P", out.get("connected_ms"), out.get("first_media_ms"))
        if "cpu" in use:
            self.record("gateway with 1 P2P viewer", "CPU %.1f %% of a core, RSS %d" % (use["cpu"], use["rss"]), "kB")

    # What the phones watch for: at the main stream's 25 pictures a second, as long as the
    # gateway's use is sampled (6 s for one viewer, 8 s for six).
    P2P_FRAMES = 150  # pictures
    P2P_SOUND = 8000 * 2  # bytes: 2 s of G.711
    VIEWER_FRAMES = 200  # pictures each of six viewers watches

    def s4_webrtc(self):
        # One m-line per WebRTC session: an audio one to hear and talk, a video one to watch. The
        # speaker goes to the first session that asks while none holds it (a video session asks
        # too), so the talking one comes first.
        before = len(speaker(self.run.root))
        r = self.phone("view", "--talk", "--talk-seconds", "3", "--timeout", str(PATIENCE), timeout=2 * PATIENCE)
        done = [json.loads(l) for l in r.stdout.splitlines() if '"event": "done"' in l]
        check(done and done[0].get("audio_frames", 0) > 20,
              "the WebRTC viewer did not hear the door: %s\n%s" % (done or r.stdout[-2000:], r.stderr[-1500:]))
        self.check_tone(before, "WebRTC")
        r = self.phone("view", "--frames", "30", "--timeout", str(PATIENCE), timeout=2 * PATIENCE)
        done = [json.loads(l) for l in r.stdout.splitlines() if '"event": "done"' in l]
        check(done, "WebRTC viewer: %s\n%s" % (r.stdout[-2000:], r.stderr[-2000:]))
        d = done[0]
        check(d["frames"] >= 30 and (d["width"], d["height"]) == (640, 360), "WebRTC video: %s" % d)
        # Each picture under an RTP timestamp of its own, or the viewer joins two into one.
        check(d.get("shared_times") == 0, "WebRTC pictures sharing an RTP timestamp: %s" % d)
        self.figure_session("WebRTC", d.get("connected_ms"), d.get("first_frame_ms"))

    def check_tone(self, before, who):
        played = gw.wait_for(lambda: (lambda p: p if len(p) > 8000 else None)(gw.played_since(speaker(self.run.root), before)),
                             PATIENCE)
        check(played, "nothing of the %s talk-back reached the speaker" % who)
        hz = dominant_hz(played)
        check(abs(hz - 440) < 15, "the speaker played %.0f Hz, not the %s phone's 440 Hz tone" % (hz, who))

    def s4_talk_and_unlock(self):
        # Talk-back from the phone's own session: a 440 Hz tone reaches the gateway's speaker.
        tone_wav(os.path.join(self.tmp, "tone.wav"))
        before = len(speaker(self.run.root))
        out, r = self.phone_json("talk", "tone.wav", *SLACK)
        check(out.get("talk") == "accepted", "talk-back refused: %s\n%s" % (out, r.stderr[-1500:]))
        self.check_tone(before, "P2P")
        # Door 1 unlocked from the phone: the lock's relay pulses on the board. The pulse is read
        # from the board's events, not its outputs after the report: on a loaded machine the report
        # may reach the phone after the pulse ended.
        check(gw.wait_for(lambda: self.lock1() == 0, PATIENCE, 0.2), "the lock is open: %s" % self.board("outputs"))
        since = max([ms for ms, _ in self.events()], default=-1)
        r = self.phone("dp", "148", "true", "--wait", str(PATIENCE), timeout=2 * PATIENCE)
        check(r.returncode == 0 and "148=true" in r.stdout, "no report of the unlock: %s %s" % (r.stdout, r.stderr))
        check(gw.wait_for(lambda: len(self.lock1_edges(since)) >= 2, PATIENCE, 0.2),
              "the lock did not open and close again: %s" % self.events()[-20:])
        edges = self.lock1_edges(since)
        check([level for _, level in edges] == [1, 0], "the lock's pulse: %s" % edges)

    def lock1(self):
        out = self.board("outputs")
        return json.loads(out)["lock1"] if out.startswith("{") else None

    def events(self):
        """The board's time-stamped events, [(ms, what)]."""
        return [(int(ms), what) for ms, _, what in (l.partition(" ") for l in self.board("events").splitlines())
                if ms.isdigit()]

    def lock1_edges(self, since):
        return gw.lock1_edges(self.events(), since)

    def s4_six_viewers(self):
        # Six phones at once (main and sub streams mixed): what the gateway needs for them.
        outs, use = self.while_viewing([["live", "--frames", str(self.VIEWER_FRAMES), "--secs", str(PATIENCE)] +
                                        (["--sub"] if i % 2 else []) for i in range(6)], 8)
        bad = [o for o in outs if "error" in o or not o.get("first_media_ms") or
               o.get("frames", 0) < self.VIEWER_FRAMES or o.get("video_seq_holes")]
        check(not bad, "of six viewers: %s" % bad)
        if "cpu" in use:
            self.record("gateway with 6 P2P viewers", "CPU %.1f %% of a core, RSS %d" % (use["cpu"], use["rss"]),
                        "kB")

    def figure_session(self, kind, connected, first):
        check(connected is not None and first is not None, "%s: no connection times" % kind)
        self.record("%s offer -> first frame" % kind, "%.0f" % first, "ms")
        self.record("%s connected -> first frame" % kind, "%.0f" % (first - connected), "ms")

    def s5_recordings(self):
        dvr = os.path.join(self.run.root, "mnt", "sdcard", "DVR")
        closed = re.compile(r"^\d{6}_\d{6}\.mp4$")

        def files(done):
            return {p for p in glob.glob(os.path.join(dvr, "*", "*.mp4")) if bool(closed.match(os.path.basename(p))) == done}
        before = files(True)  # a recording may be going on already (motion earlier): the visitor extends it
        visitor = os.path.join(self.run.root, "dev", "visitor")
        open(visitor, "w").close()
        try:
            check(gw.wait_for(lambda: files(False), PATIENCE, 0.5),
                  "no motion recording on the SD card: %s\n%s" % (self.board("state"), self.log_tail()))
            time.sleep(4)
        finally:
            os.unlink(visitor)  # the visitor walks away
        done = gw.wait_for(lambda: files(True) - before, PATIENCE, 0.5)
        check(done, "the recording was not closed after the visitor left: %s" % sorted(os.listdir(dvr)))
        rec = sorted(done)[-1]
        probe, err = ffprobe(rec, "-show_streams")
        check(any(s.get("codec_name") == "h264" for s in probe.get("streams", [])), "the card's file: %s" % err)
        day = os.path.basename(os.path.dirname(rec))
        date = "%s-%s-%s" % (day[:4], day[4:6], day[6:])
        failures = []
        # Playback plays for 15 s; a download ends once the whole file came.
        for cmd, name, secs in (("playback", "pb.h264", 15), ("download", "dl.h264", PATIENCE)):
            try:
                out, r = self.phone_json(cmd, "--date", date, "--out", name, "--secs", str(secs), *SLACK)
                path = os.path.join(self.tmp, name)
                probe, err = ffprobe(path, "-count_frames", "-show_streams") if os.path.exists(path) else ({}, "")
                s = (probe.get("streams") or [{}])[0]
                decoded = s.get("codec_name") == "h264" and int(s.get("nb_read_frames", 0)) > 0 and not err.strip()
                if not decoded:
                    failures.append("phone %s of the card's recording %s (%s): nothing that decodes; the phone "
                                    "said %s; ffprobe: %s %s" % (cmd, os.path.basename(rec), date, out, s,
                                                                 err.strip()[:300]))
            except StepFailed as e:
                failures.append("phone %s of the card's recording: %s" % (cmd, e))
        # The cloud's slices of the same time, fetched and reassembled by the phone.
        out, r = self.phone_json("cloud-record", "fetch", "--out", os.path.join(self.tmp, "cloud"))
        for g in self.ctl("/cs/groups", {"bodies": False})["groups"]:
            if g.get("key_hex"):
                self.cs_keys.add(g["key_hex"])
        if out.get("problems") or not out.get("video_file"):
            failures.append("cloud recording fetched by the phone: %s" % out)
        else:
            probe, err = ffprobe(out["video_file"], "-f", "h264", "-count_frames", "-show_streams")
            s = (probe.get("streams") or [{}])[0]
            if (s.get("width"), s.get("height")) != (1280, 720) or not int(s.get("nb_read_frames", 0)) or err.strip():
                failures.append("the cloud recording does not decode: %s %s" % (s, err.strip()[:300]))
            if "mp4_file" in out and ffprobe(out["mp4_file"], "-show_streams")[1].strip():
                failures.append("the cloud recording's MP4 does not decode")
        check(not failures, "\n".join(failures))

    def s6_restart_and_reset(self):
        activations = len(self.activations())
        self.run.stop_gateway()
        t0 = time.time()
        self.run.start_gateway()
        t_up = time.time()
        check(gw.wait_for(self.online, PATIENCE, 0.05), "not online after the restart: %s\n%s" % (
            self.board("query cloud"), self.log_tail()))
        self.record("start -> MQTT online (restart, activated)", "%.2f" % (time.time() - t0), "s")
        self.record("  of which start -> \"start-up done\"", "%.2f" % (t_up - t0), "s")
        check(len(self.activations()) == activations, "the gateway activated again after the restart")
        if self.lab:
            check(self.wifi().get("station_ssid") == ROUTER, "the router was forgotten: %s" % self.wifi())
        r = self.phone("query", *self.settings, "--wait", str(PATIENCE))
        for k, v in self.settings.items():
            check("%s=%s" % (k, json.dumps(v)) in r.stdout, "setting %s not kept (%r):\n%s" % (k, v, r.stdout))

        # Removed from the phone: the cloud's factory reset; the gateway reboots unactivated.
        self.phone("reset", check_rc=True)
        code = gw.wait_for(lambda: self.run.gateway.poll(), PATIENCE, 0.2)
        check(code == 42, "the reset did not end in a reboot (exit %s):\n%s" % (code, self.log_tail()))
        if self.lab:
            gw.wait_for(lambda: self.run.gateway_pid() is None, PATIENCE, 0.1)
        self.run.start_gateway()
        check(gw.wait_for(lambda: '"active_stat":0' in self.board("query cloud"), PATIENCE, 0.2),
              "still activated after the reset: %s" % self.board("query cloud"))
        if self.lab:
            check(gw.wait_for(lambda: self.wifi().get("access_point") is True, PATIENCE, 0.2),
                  "no access point after the reset: %s" % self.wifi())

    def no_secrets(self):
        found = []
        values = dict(getattr(self, "secrets", {}))
        try:
            values["P2P password"] = self.device()[1].get("p2pPassword") or ""
        except StepFailed:
            pass
        for k in sorted(self.cs_keys):
            values["cloud storage key " + k[:4]] = k
            raw = bytes.fromhex(k)
            if all(32 < b < 127 for b in raw):
                values["cloud storage key text " + k[:4]] = raw.decode()
        values = {k: v for k, v in values.items() if v and len(v) >= 6}
        places = {"console": self.run.log()}
        for path in glob.glob(os.path.join(self.run.root, "**", "*"), recursive=True):
            if os.path.isfile(path) and re.search(r"log", os.path.basename(path), re.I):
                with open(path, "rb") as f:
                    places["log file " + os.path.relpath(path, self.run.root)] = f.read().decode("latin-1")
        uploads = [q for q in self.ctl("/requests") if "log" in q.get("api", "")]
        places["logs posted to the cloud"] = json.dumps(uploads)
        store = self.ctl("/store/log", {})
        for obj in store.get("objects", {}):
            if "/log" in obj:
                o = self.ctl("/store/object", {"path": obj})
                places["log uploaded to the store " + obj] = repr(o)
        reports = self.ctl("/mqtt/reports", {})["received"]
        places["logs published over MQTT"] = json.dumps([r for r in reports if r.get("topic", "").startswith("log/")])
        for where, text in places.items():
            for name, v in values.items():
                if v in text:
                    found.append("%s in the %s" % (name, where))
        print("   checked %d secrets in %d places (%d logs posted to the cloud)" % (len(values), len(places),
                                                                               len(uploads)), flush=True)
        check(not found, "secrets seen: %s" % found)
        for fault in gw.FAULTS:
            check(fault not in self.run.log(), "%s in the console:\n%s" % (fault, self.log_tail()))

    def play(self):
        try:
            self.step("1 unprovisioned: access point, the phone provisions", self.s1_provision, critical=True)
            self.step("2 router, activation, online, reports, cloud recording", self.s2_online, critical=True)
            self.step("3 door button 1: chime, handset, doorbell notification", self.s3_door_call)
            self.step("4a live view peer-to-peer, the door heard", self.s4_p2p_live)
            self.step("4b six phones at once", self.s4_six_viewers)
            self.step("4c live view in a WebRTC viewer, the door heard, talk-back", self.s4_webrtc)
            self.step("4d talk-back from the phone's own session, door 1 unlocked", self.s4_talk_and_unlock)
            self.step("5 SD and cloud recordings played back by the phone", self.s5_recordings)
            self.step("secrets before the restart", self.no_secrets)
            self.step("6 restart keeps activation and settings; reset from the phone", self.s6_restart_and_reset)
            self.step("no secret in console, log files or uploaded logs", self.no_secrets)
        except Exception:
            pass
        finally:
            if self.failed:
                # The console of the whole run and what failed, for whoever reads the failure (a CI
                # log may keep only its last lines).
                # A fresh folder of the runner's: the console is no other user's to read, and a
                # name chosen in advance could be someone else's link.
                kept = os.path.join(tempfile.mkdtemp(prefix="household_e2e_"), "household")
                try:
                    shutil.copyfile(self.run.log_path, kept + ".log")
                    with open(kept + ".failed", "w") as f:
                        f.write("\n".join(self.figures + self.failed) + "\n")
                    print("household: the gateway's console is kept in %s.log, the failures in %s.failed" % (
                        kept, kept), flush=True)
                except OSError:
                    pass
            self.run.close()
        print("\n".join(["== figures"] + self.figures), flush=True)
        if self.failed:
            print("== household scenario: %d step(s) failed:\n%s" % (len(self.failed), "\n".join(self.failed)),
                  flush=True)
            return 1
        print("== household scenario: every step passed", flush=True)
        return 0


def speaker(root):
    import struct
    import wave
    with wave.open(os.path.join(root, "dev", "speaker.wav")) as w:
        data = w.readframes(w.getnframes())
    return struct.unpack("<%dh" % (len(data) // 2), data)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if "--skip" in sys.argv:
        print("household scenario skipped: %s" % sys.argv[sys.argv.index("--skip") + 1])
        return SKIP
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    return Household(sys.argv[1]).play()


if __name__ == "__main__":
    sys.exit(main())
