#!/usr/bin/python3
"""A scripted tour of the rough edges a person meets with scripts/run, on a root of its own and off
the network lab (GW_NO_LAB=1), with the gateway already built (GW_GATEWAY_EXE):

  1. a second scripts/run on the same root is refused in one line and leaves the first running;
  2. the cloud double ends and scripts/double starts it again with the same CA: the gateway comes
     back online;
  3. a retained 17 KB message on the device's topic: the gateway stays online;
  4. the SD card pulled in the middle of a recording: the recording is listed after reinsertion;
  5. the gateway killed (SIGKILL) in the middle of a recording: scripts/run starts it again, it
     comes back online with the retained message waiting, and the recording is listed; the
     cloud's clock is by then 30 s ahead of the board's clock chip;
  6. once the first time sync since the restart has stepped the clock, a new recording's first
     frame shows the time in its file name (read off the decoded frame with the board's own font).

Usage: tour_e2e.py <gateway executable> [--skip]
"""
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import gateway_e2e as gw  # noqa: E402
import control  # noqa: E402  (sim/cloud, on the path gateway_e2e set)

TOP = gw.TOP
RUN = os.path.join(TOP, "scripts", "run")
PHONE = os.path.join(TOP, "scripts", "phone")
DOUBLE = os.path.join(TOP, "scripts", "double")
# The link up, and the application told so (the network status poll comes within 5 s after).
ONLINE = '"mqtt_online":1,"cloud_link":"online"'
# The gateway set its clock from the cloud's time.
SYNCED = "Get Server Time Success"
# How far the cloud's clock is ahead of the board's clock chip when the gateway starts again in
# step 5: its first time sync then steps the clock by about that much.
CLOUD_LEAD_S = 30


class StepFailed(AssertionError):
    pass


def check(cond, what):
    if not cond:
        raise StepFailed(what)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Tour:
    def __init__(self, exe):
        self.exe = os.path.abspath(exe)
        self.tmp = tempfile.mkdtemp(prefix="gw_tour_")
        self.root = os.path.join(self.tmp, "root")
        self.state = self.root + ".run/double"
        self.env = dict(os.environ, GW_ROOT=self.root, GW_GATEWAY_EXE=self.exe, GW_NO_LAB="1",
                        ASAN_OPTIONS="detect_leaks=0")
        for k in ("GW_RUN_DIR", "GW_RUN_STATE", "GW_RUN_LAB", "GW_NO_CABLE", "GW_NO_CLOUD"):
            self.env.pop(k, None)
        self.out_path = os.path.join(self.tmp, "run.out")
        self.run = None
        self.double = None  # the double scripts/double started again
        self.failed = []
        self.killed_at = None
        self.syncs_at_kill = 0  # the console's time syncs before the kill of step 5

    # --- the tools a person has at hand ------------------------------------------------------
    def run_out(self):
        return read(self.out_path)

    def board(self, command):
        return gw.board(self.root, command)

    def phone(self, *args, timeout=120):
        r = subprocess.run([PHONE] + list(args), capture_output=True, text=True, timeout=timeout,
                           env=self.env, cwd=self.tmp)
        check(r.returncode == 0, "scripts/phone %s: exit %d\n%s\n%s" % (
            " ".join(args), r.returncode, r.stdout[-1500:], r.stderr[-1500:]))
        return r.stdout

    def online(self):
        return ONLINE in self.board("query cloud")

    def gateway_pid(self):
        try:
            return int(read(self.root + ".run/gateway.pid").strip() or 0)
        except ValueError:
            return 0

    def double_pids(self):
        """The double's processes serving this root (scripts/run's child or scripts/double's)."""
        pids = []
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    with open("/proc/%s/cmdline" % d, "rb") as f:
                        argv = f.read().split(b"\0")
                except OSError:
                    continue
                if any(a.endswith(b"sim/cloud/double.py") for a in argv) and self.state.encode() in argv:
                    pids.append(int(d))
        return pids

    def device_id(self):
        with open(os.path.join(self.state, "state.json")) as f:
            return list(json.load(f)["activated"])[0]

    def dvr(self):
        return os.path.join(self.root, "board", "sdcard", "DVR")

    def open_recordings(self):
        return sorted(glob.glob(os.path.join(self.dvr(), "*", "[0-9][0-9][0-9][0-9][0-9][0-9].mp4")))

    def listed(self, day, hhmmss):
        text = self.board("sd files " + day)
        return any(l.startswith(hhmmss + "_") for l in text.splitlines()), text

    def log_tail(self, n=3000):
        return self.run_out()[-n:]

    # --- the tour ----------------------------------------------------------------------------
    def start(self):
        self.run = subprocess.Popen([RUN], stdout=open(self.out_path, "w"), stderr=subprocess.STDOUT,
                                    env=self.env, cwd=self.tmp, start_new_session=True)
        check(gw.wait_for(lambda: "gateway starting" in self.run_out() or self.run.poll() is not None, 120),
              "scripts/run did not start the gateway:\n" + self.log_tail())
        check(self.run.poll() is None, "scripts/run ended:\n" + self.log_tail())
        check(gw.wait_for(lambda: "start-up done" in self.run_out(), 90), "no start-up:\n" + self.log_tail())
        reply = gw.wait_for(lambda: (lambda r: r if r != "error: the cloud side is still starting\n" else "")(
            self.board("provision home - " + gw.binding_token(os.path.join(self.state, "token")))), 60, 0.5)
        check(reply == "ok\n", "provisioning: %r" % reply)
        check(gw.wait_for(self.online, 120, 0.2), "not online: %s\n%s" % (self.board("query cloud"),
                                                                           self.log_tail()))
        # Recording all the time on the card, the time stamp shown.
        self.phone("dp", "150", "true", "151", "1", "104", "true", "--wait", "60")

    def s1_second_run(self):
        r = subprocess.run([RUN], capture_output=True, text=True, env=self.env, cwd=self.tmp, timeout=30)
        lines = (r.stdout + r.stderr).strip().splitlines()
        check(r.returncode == 1 and len(lines) == 1 and "refused" in lines[0],
              "second run: exit %d, %s" % (r.returncode, lines))
        time.sleep(1)
        check(self.run.poll() is None and self.online(), "the first run suffered:\n" + self.log_tail())

    def s2_double_restarted(self):
        ca = os.path.join(self.state, "pki", "ca.der")
        before = hashlib.sha256(open(ca, "rb").read()).hexdigest()
        pids = self.double_pids()
        check(pids, "no double found for " + self.state)
        for p in pids:
            os.kill(p, signal.SIGTERM)
        check(gw.wait_for(lambda: "the cloud double ended" in self.run_out(), 30),
              "scripts/run did not notice:\n" + self.log_tail())
        check(gw.wait_for(lambda: not self.online(), 60, 0.2), "still online without the double")
        os.remove(os.path.join(self.state, "double.json"))
        # It ends with this test (setpriv's parent-death signal, kept through scripts/double's exec),
        # as scripts/run's double ends with the run.
        self.double = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "--", DOUBLE],
                                       stdout=open(os.path.join(self.tmp, "double.out"), "w"),
                                       stderr=subprocess.STDOUT, env=self.env, cwd=self.tmp,
                                       start_new_session=True)
        check(gw.wait_for(lambda: read(os.path.join(self.state, "double.json")) or self.double.poll() is not None,
                          60), "scripts/double did not start")
        check(self.double.poll() is None, read(os.path.join(self.tmp, "double.out"))[-2000:])
        check(hashlib.sha256(open(ca, "rb").read()).hexdigest() == before, "the double's CA changed")
        t0 = time.time()
        check(gw.wait_for(self.online, 150, 0.5), "not back online: %s\n%s" % (
            self.board("query cloud"), self.log_tail()))
        print("   figure: double restarted -> gateway online again: %.1f s" % (time.time() - t0), flush=True)

    def s3_retained_oversized(self):
        import paho.mqtt.client as mqtt
        info = json.loads(read(os.path.join(self.state, "double.json")))
        topic = "smart/device/in/" + self.device_id()
        c = mqtt.Client(client_id="tour-cloud")
        c.username_pw_set("cloud", control.read_secret(self.state))
        c.connect("127.0.0.1", info["mqtt_port"])
        c.loop_start()
        try:
            c.publish(topic, b"x" * (17 * 1024), qos=1, retain=True).wait_for_publish(10)
        finally:
            c.loop_stop()
            c.disconnect()
        check(gw.wait_for(lambda: "over the 16384-byte limit refused" in self.run_out(), 30),
              "the gateway never saw it:\n" + self.log_tail())
        offline = self.run_out().count("mqtt is offline")
        time.sleep(8)
        check(self.online() and self.run_out().count("mqtt is offline") == offline,
              "the link fell: %s\n%s" % (self.board("query cloud"), self.log_tail()))
        # A command still comes through.
        out = self.phone("query", "150", "--wait", "60")
        check("report 150=" in out, "no answer to a query: " + out[-500:])

    def recording_under_way(self):
        """An open recording at least 6 s old: its day and start HHMMSS."""
        check(gw.wait_for(self.open_recordings, 60, 0.5), "no recording: %s\n%s" % (
            self.board("sd"), self.log_tail()))
        time.sleep(6)
        rec = self.open_recordings()
        check(rec, "the recording closed early")
        path = rec[-1]
        return os.path.basename(os.path.dirname(path)), os.path.basename(path)[:6]

    def s4_sd_pulled(self):
        day, at = self.recording_under_way()
        check(self.board("sd remove").startswith("ok"), "sd remove refused")
        time.sleep(3)
        check(self.board("sd insert").startswith("ok"), "sd insert refused")
        check(gw.wait_for(lambda: '"sd_state":1' in self.board("sd"), 30, 0.2), self.board("sd"))
        ok, text = gw.wait_for(lambda: (lambda r: r if r[0] else None)(self.listed(day, at)), 20, 0.5) or \
            self.listed(day, at)
        check(ok, "the recording cut at %s/%s is not listed: %s" % (day, at, text))

    def s5_killed(self):
        self.killed_at = None
        day, at = self.recording_under_way()
        pid = self.gateway_pid()
        check(pid, "no gateway pid")
        starts = self.run_out().count("start-up done")
        refused = self.run_out().count("over the 16384-byte limit refused")
        # The chip kept its time while the gateway was down, but the cloud's clock is ahead of it.
        info = json.loads(read(os.path.join(self.state, "double.json")))
        control.Client(info).post("/time_offset", {"offset": CLOUD_LEAD_S})
        self.syncs_at_kill = self.run_out().count(SYNCED)
        os.kill(pid, signal.SIGKILL)
        self.killed_at = (day, at)
        check(gw.wait_for(lambda: "killed by signal 9" in self.run_out(), 30), self.log_tail())
        check(gw.wait_for(lambda: self.run_out().count("start-up done") > starts, 90), self.log_tail())
        # Online again with the retained message of step 3 handed over as it subscribes.
        check(gw.wait_for(self.online, 120, 0.5), "not back online after the kill:\n" + self.log_tail())
        check(gw.wait_for(lambda: self.run_out().count("over the 16384-byte limit refused") > refused, 20),
              "the retained message did not come again")
        time.sleep(5)
        check(self.online(), "offline again: " + self.board("query cloud"))

    def s5_killed_recording(self):
        check(self.killed_at, "no recording was under way when the gateway was killed")
        day, at = self.killed_at
        ok, text = gw.wait_for(lambda: (lambda r: r if r[0] else None)(self.listed(day, at)), 20, 0.5) or \
            self.listed(day, at)
        check(ok, "the recording cut at %s/%s is not listed: %s" % (day, at, text))

    def s6_stamp(self):
        closed = re.compile(r"^(\d{6})_\d{6}\.mp4$")
        done = lambda: sorted(p for p in glob.glob(os.path.join(self.dvr(), "*", "*.mp4"))
                              if closed.match(os.path.basename(p)) and os.path.getsize(p) > 0)
        # A recording under way when the clock is set keeps the stamps its frames got on the old
        # clock, while its name moves onto the new one: the recording compared here begins after
        # the first time sync since the restart (recording off, then on again).
        check(gw.wait_for(lambda: self.run_out().count(SYNCED) > self.syncs_at_kill, 120, 0.5),
              "no time sync since the restart:\n" + self.log_tail())
        self.phone("dp", "150", "false", "--wait", "60")
        check(gw.wait_for(lambda: not self.open_recordings(), 30, 0.5),
              "a recording still open with recording off: %s" % self.open_recordings())
        before, syncs = set(done()), self.run_out().count(SYNCED)
        self.phone("dp", "150", "true", "--wait", "60")
        _, opened = self.recording_under_way()
        self.phone("dp", "150", "false", "--wait", "60")  # recording off: the file is closed
        new = gw.wait_for(lambda: sorted(set(done()) - before), 30, 0.5)
        check(new, "no recording closed: %s" % sorted(glob.glob(os.path.join(self.dvr(), "*", "*"))))
        path = new[-1]
        day, at = os.path.basename(os.path.dirname(path)), os.path.basename(path)[:6]
        # Its name has the clock its frames were stamped on: no set while it ran moved it.
        check(at == opened or self.run_out().count(SYNCED) > syncs,
              "%s, opened as %s.mp4 with no time sync since, was moved" % (os.path.basename(path), opened))
        want = "%s-%s-%s %s:%s:%s" % (day[6:], day[4:6], day[:4], at[:2], at[2:4], at[4:])
        seen = read_stamp(path, os.path.join(self.root, "customer", "res", "font", "ascii_16x32"))
        check(seen is not None, "the first frame of %s does not decode" % path)
        print("   stamp in the first frame %r, file name %r" % (seen, want), flush=True)
        check(stamp_seconds(seen) is not None and abs(stamp_seconds(seen) - stamp_seconds(want)) <= 1,
              "the first frame of %s shows %r, its name says %r" % (os.path.basename(path), seen, want))

    def step(self, key, name, fn):
        print("== %s %s" % (key, name), flush=True)
        t0 = time.time()
        try:
            fn()
            print("   passed (%.0f s)" % (time.time() - t0), flush=True)
        except Exception as e:
            what = "%s %s: %s" % (key, name, e if isinstance(e, StepFailed) else traceback.format_exc())
            self.failed.append(what)
            print("   FAILED: %s" % what[:3000], flush=True)

    def play(self):
        try:
            try:
                self.start()
            except Exception as e:
                self.failed.append("start: %s" % (e if isinstance(e, StepFailed) else traceback.format_exc()))
                return
            self.step("1", "a second scripts/run on the same root is refused", self.s1_second_run)
            self.step("2", "the double restarted with its CA, the gateway back online", self.s2_double_restarted)
            self.step("3", "a retained 17 KB message on the device's topic, the gateway stays online",
                      self.s3_retained_oversized)
            self.step("4", "the SD card pulled mid-recording, the recording listed", self.s4_sd_pulled)
            self.step("5", "the gateway killed mid-recording, started again and online", self.s5_killed)
            self.step("5b", "the recording cut by the kill listed", self.s5_killed_recording)
            self.step("6", "the first frame's stamp is its file name's time", self.s6_stamp)
            for fault in gw.FAULTS:
                if fault in self.run_out():
                    self.failed.append("%s in the console:\n%s" % (fault, self.log_tail()))
        finally:
            self.close()

    def close(self):
        for p in (self.double, self.run):
            if p is not None:
                gw.stop_group(p, 120)
        for pid in self.double_pids():  # a double whose parent went first
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:  # it ended meanwhile
                pass
        if self.failed:
            # A fresh folder of the runner's, as the console is no other user's to read.
            kept = os.path.join(tempfile.mkdtemp(prefix="tour_e2e_"), "run.log")
            shutil.copyfile(self.out_path, kept)
            print("tour: the console of scripts/run is kept in " + kept, flush=True)
        shutil.rmtree(self.tmp, ignore_errors=True)


# --- the time stamp off a decoded frame ----------------------------------------------------------
STAMP_AT = (20 + 1, 10 + 1)  # region 4 on the main stream, inside its 1-pixel margin
GLYPH_W, GLYPH_H, GAP = 16, 32, 1
STAMP_FORM = "DD-MM-YYYY HH:MM:SS"


def read_stamp(mp4, font_path):
    """The stamp text of the first frame: each digit cell matched against the font's digits."""
    import numpy as np
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "json", mp4], capture_output=True, text=True)
    try:
        s = json.loads(probe.stdout)["streams"][0]
        w, h = s["width"], s["height"]
    except (ValueError, KeyError, IndexError):
        return None
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", mp4, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray",
                        "-"], capture_output=True)
    if r.returncode != 0 or len(r.stdout) < w * h:
        return None
    y = np.frombuffer(r.stdout[:w * h], dtype=np.uint8).reshape(h, w).astype(float)
    font = open(font_path, "rb").read()

    def glyph(ch):
        off = ord(ch) * (GLYPH_W // 8) * GLYPH_H
        rows = np.frombuffer(font[off:off + 2 * GLYPH_H], dtype=np.uint8).reshape(GLYPH_H, 2)
        return np.unpackbits(rows, axis=1).astype(bool)

    digits = {d: glyph(d) for d in "0123456789"}
    text = ""
    for j, form in enumerate(STAMP_FORM):
        if form not in "DMYHS":
            text += form
            continue
        x = STAMP_AT[0] + j * (GLYPH_W + GAP)
        cell = y[STAMP_AT[1]:STAMP_AT[1] + GLYPH_H, x:x + GLYPH_W]
        # White text over the picture: the right digit's pixels are the bright ones.
        text += max(digits, key=lambda d: cell[digits[d]].mean() - cell[~digits[d]].mean())
    return text


def stamp_seconds(text):
    m = re.match(r"^(\d\d)-(\d\d)-(\d{4}) (\d\d):(\d\d):(\d\d)$", text or "")
    if not m:
        return None
    d, mo, yr, hh, mm, ss = (int(v) for v in m.groups())
    import calendar
    try:
        return calendar.timegm((yr, mo, d, hh, mm, ss, 0, 0, 0))
    except ValueError:
        return None


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if "--skip" in sys.argv:
        print("tour skipped: it runs in the AddressSanitizer build only")
        return 77
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    tour = Tour(sys.argv[1])
    t0 = time.time()
    tour.play()
    print("== tour: %.0f s" % (time.time() - t0), flush=True)
    if tour.failed:
        print("== tour: %d step(s) failed:\n%s" % (len(tour.failed), "\n".join(tour.failed)), flush=True)
        return 1
    print("== tour: every step passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
