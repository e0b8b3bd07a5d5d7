#!/usr/bin/python3
"""Live view and talk-back reaching the phone from the gateway binary, as `scripts/run` and
`scripts/phone` do it: the offers go as MQTT protocol 302 through the cloud double, the phone
learns the P2P password from the double, and what the phone saves is checked with ffprobe. The
WebRTC viewer (aiortc) and the phone app's own P2P sessions (sim/phone/p2p_phone.py) both run,
also offering while the gateway restarts.

Usage: phone_live_e2e.py <gateway executable>
"""
import json
import math
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests"))

import gateway_e2e as fixture  # noqa: E402  (the gateway and the double, started and provisioned)

sys.path.insert(0, os.path.join(TOP, "sim", "phone"))
import cloud_link  # noqa: E402

PHONE = os.path.join(TOP, "scripts", "phone")
SLACK = ["--timeout", "40"]  # a loaded machine and a sanitizer build are slow to connect the first time
GATEWAY = None


def tone_wav(path, hz=440.0, secs=3.0, rate=8000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * hz * i / rate)))
                               for i in range(int(secs * rate))))


def dominant_hz(samples, rate=8000):
    """The strongest frequency of a block of samples (a plain DFT over 10 Hz steps)."""
    import numpy as np
    a = np.asarray(samples, dtype=float)
    spec = np.abs(np.fft.rfft(a * np.hanning(len(a))))
    spec[:5] = 0  # no DC
    return np.fft.rfftfreq(len(a), 1.0 / rate)[int(spec.argmax())]


def ffprobe(path, *args):
    r = subprocess.run(["ffprobe", "-v", "error"] + list(args) + ["-of", "json", path],
                       capture_output=True, text=True, timeout=120)
    return json.loads(r.stdout or "{}"), r.stderr


class PhoneLive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_ = fixture.GatewayRun(GATEWAY, "gw_live_e2e_")
        cls.run_.start_online(p2p=True)
        cls.top, cls.cloud, cls.root, cls.info = cls.run_.top, cls.run_.cloud, cls.run_.root, cls.run_.info

    @classmethod
    def tearDownClass(cls):
        cls.run_.close()

    @classmethod
    def log(cls):
        return cls.run_.log()

    @classmethod
    def board(cls, command):
        return cls.run_.board(command)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="gw_live_", dir=self.top)
        self.env = self.run_.phone_env()

    def phone(self, *args, timeout=120):
        args = list(args) + (SLACK if args[0] != "view" and "--timeout" not in args else [])
        r = subprocess.run([PHONE] + args, capture_output=True, text=True, timeout=timeout,
                           env=self.env, cwd=self.tmp)
        lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
        self.assertTrue(lines, "no output: %s\n%s\n%s" % (r.stdout[-2000:], r.stderr[-3000:], self.log()[-3000:]))
        return json.loads(lines[-1]), r

    def phones(self, arg_lists, timeout=180):
        procs = [subprocess.Popen([PHONE] + a + SLACK, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=self.env, cwd=self.tmp) for a in arg_lists]
        out = []
        for p in procs:
            so, se = p.communicate(timeout=timeout)
            lines = [l for l in so.splitlines() if l.startswith("{")]
            self.assertTrue(lines, se[-3000:])
            out.append(json.loads(lines[-1]))
        return out

    def log_about(self, *words):
        return "\n".join(l for l in self.log().splitlines() if any(w in l for w in words))[-4000:]

    def requests(self):
        return self.run_.ctl("/requests", timeout=10)

    def speaker(self):
        with wave.open(os.path.join(self.root, "dev", "speaker.wav")) as w:
            data = w.readframes(w.getnframes())
        return struct.unpack("<%dh" % (len(data) // 2), data)

    def test_1_webrtc_viewer_and_its_connection_log(self):
        out, r = self.phone("view", "--frames", "30", "--timeout", "40")
        done = [json.loads(l) for l in r.stdout.splitlines() if '"event": "done"' in l]
        self.assertTrue(done, r.stdout[-2000:] + r.stderr[-2000:])
        self.assertGreaterEqual(done[0]["frames"], 30, done[0])
        self.assertEqual((done[0]["width"], done[0]["height"]), (640, 360))
        # The session ends at the viewer's consent time-out or its close; its log reaches the cloud.
        def p2p_logs():
            return [q for q in self.requests() if q["api"] == "vexo.device.log.report" and q["ok"] and
                    "connection_type" in json.dumps(q["body"])]
        logs = fixture.wait_for(p2p_logs, 90, 0.5)
        self.assertTrue(logs, self.log()[-3000:])
        text = json.dumps(logs[-1]["body"])
        self.assertIn("vexo_p2p_log", text)
        self.assertIn("webrtc", text)
        password = self.requests_password()
        self.assertNotIn(password, text)

    def requests_password(self):
        state = self.run_.ctl("/state", timeout=10)
        pw = list(state["activated"].values())[-1].get("p2pPassword")
        self.assertRegex(pw or "", r"^ad[0-9a-f]{6}$")
        self.assertNotIn(pw, self.log())
        return pw

    def test_2_live_main_and_sub_stream_decode(self):
        out, r = self.phone("live", "--secs", "6", "--out", "door.h264", "--audio", "door.pcm")
        self.assertNotIn("error", out, r.stderr[-3000:] + self.log()[-3000:])
        self.assertEqual(out["size"], [1280, 720], out)
        probe, err = ffprobe(os.path.join(self.tmp, "door.h264"), "-count_frames", "-show_streams")
        self.assertEqual(err.strip(), "")
        s = probe["streams"][0]
        self.assertEqual((s["codec_name"], s["width"], s["height"]), ("h264", 1280, 720))
        self.assertGreater(int(s["nb_read_frames"]), 6 * 10, s)
        # The gateway sends its microphone as 16-bit PCM: read as such it lasts no longer than the session.
        self.assertEqual(out["audio_format"], "s16le", out)
        probe, err = ffprobe(os.path.join(self.tmp, "door.pcm"), "-f", "s16le", "-ar", "8000", "-ac", "1",
                             "-show_streams")
        self.assertEqual(probe["streams"][0]["sample_rate"], "8000")
        self.assertGreater(out["audio_bytes"], 16000 * 3, out)
        self.assertLess(out["audio_bytes"], 16000 * 7, out)

        out, r = self.phone("live", "--secs", "3", "--sub", "--out", "sub.h264")
        probe, err = ffprobe(os.path.join(self.tmp, "sub.h264"), "-show_streams")
        self.assertEqual((probe["streams"][0]["width"], probe["streams"][0]["height"]), (640, 360))

    def test_3_talk_back_reaches_the_speaker_and_a_second_talker_is_refused(self):
        tone_wav(os.path.join(self.tmp, "tone.wav"))
        before = len(self.speaker())
        started = self.log().count("enable speaker 1")
        # The first keeps the speaker while the second one asks for it.
        first = subprocess.Popen([PHONE, "talk", "tone.wav", "--hold", "15"] + SLACK, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=self.env, cwd=self.tmp)
        self.assertTrue(fixture.wait_for(lambda: self.log().count("enable speaker 1") > started, 60),
                        self.log_about("speaker", "SPEAKER"))
        second, _ = self.phone("talk", "tone.wav", "--secs", "1")
        so, se = first.communicate(timeout=120)
        got = json.loads([l for l in so.splitlines() if l.startswith("{")][-1])
        self.assertEqual(got["talk"], "accepted", se[-3000:] + self.log_about("speaker", "SPEAKER"))
        self.assertEqual(second["talk"], "refused", second)
        played = fixture.played_since(self.speaker(), before)
        self.assertGreater(len(played), 8000, "nothing reached the speaker")
        self.assertAlmostEqual(dominant_hz(played), 440, delta=15, msg=self.log_about("speaker", "SPEAKER", "talk"))

    def test_4_wrong_password_is_refused_with_its_reason(self):
        out, _ = self.phone("live", "--secs", "1", "--p2p-password", "ad000000")
        # The door names its own reason (authentication failed) as the local one.
        self.assertEqual((out.get("closed") or {}).get("close_reason_local"), 5, out)

    def test_5_several_phones_at_once(self):
        runs = self.phones([["live", "--secs", "8", "--out", "v%d.h264" % i] + (["--sub"] if i % 2 else [])
                            for i in range(6)])
        for i, out in enumerate(runs):
            self.assertNotIn("error", out, out)
            probe, err = ffprobe(os.path.join(self.tmp, "v%d.h264" % i), "-count_frames", "-show_streams")
            s = probe["streams"][0]
            self.assertEqual(s["width"], 640 if i % 2 else 1280)
            # A live stream for each phone. The rate is the figures' business (bench/phone_viewers.py):
            # the camera of a machine running the whole suite made 28-30 frames in 8 s here.
            self.assertGreater(int(s["nb_read_frames"]), 8 * 2, (i, s))
        for fault in ("AddressSanitizer", "runtime error", "ThreadSanitizer"):
            self.assertNotIn(fault, self.log())

    def framemd5(self, path, *args):
        r = subprocess.run(["ffmpeg", "-v", "error"] + list(args) + ["-i", path, "-map", "0:v", "-f", "framemd5", "-"],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.stderr.strip(), "", path)
        return [l.split(",")[-1].strip() for l in r.stdout.splitlines() if l and not l.startswith("#")]

    def test_6_a_recording_of_the_card_is_listed_played_back_and_downloaded(self):
        dev_id, d = self.run_.device()
        link = cloud_link.Link(self.info, dev_id, d["localKey"])
        dvr = os.path.join(self.root, "board", "sdcard", "DVR")
        closed = lambda: sorted(os.path.join(r, f) for r, _, fs in os.walk(dvr) for f in fs
                                if len(f) == 17 and f.endswith(".mp4"))  # HHMMSS_HHMMSS.mp4
        before = closed()
        # SD recording on, on events; a visitor at the door is the motion that starts one.
        for _ in range(3):  # sent again while the reports of coming online still fill the MQTT slots
            link.command({"150": True, "151": "0", "106": "2"})
            if fixture.wait_for(lambda: "set sd_record_mode:0" in self.log(), 5):
                break
        visitor = os.path.join(self.root, "dev", "visitor")
        open(visitor, "w").close()
        try:
            self.assertTrue(fixture.wait_for(lambda: "MP4 File Name" in self.log(), 60), self.log()[-3000:])
        finally:
            time.sleep(2)
            os.unlink(visitor)
        got = fixture.wait_for(lambda: [f for f in closed() if f not in before], 90, 0.5)
        self.assertTrue(got, self.log_about("MP4", "record"))
        mp4 = got[0]
        day = os.path.basename(os.path.dirname(mp4))
        date = "%s-%s-%s" % (day[:4], day[4:6], day[6:])
        want = self.framemd5(mp4)
        self.assertGreater(len(want), 25)  # a loaded machine's camera gives fewer than 25 a second
        # The samples the file holds (every track): the download sends one record for each. The
        # recording decodes whole: a frame lost between encoder and recorder leaves later frames
        # that the decoder drops.
        probe, err = ffprobe(mp4, "-count_packets", "-show_streams")
        self.assertEqual(err.strip(), "")
        samples = {s["codec_type"]: int(s["nb_read_packets"]) for s in probe["streams"]}
        self.assertEqual(samples["video"], len(want), samples)

        out, r = self.phone("playback", "--date", date, "--secs", "12", "--out", "pb.h264")
        self.assertNotIn("error", out, r.stderr[-3000:])
        self.assertTrue(out["month"] & (1 << int(day[6:])), out)
        self.assertTrue(out["events"], out)
        probe, err = ffprobe(os.path.join(self.tmp, "pb.h264"), "-count_frames", "-show_streams")
        self.assertEqual(err.strip(), "")
        s = probe["streams"][0]
        self.assertEqual(int(s["nb_read_frames"]), len(want), s)
        self.assertEqual(self.framemd5(os.path.join(self.tmp, "pb.h264")), want)

        out, r = self.phone("download", "--date", date, "--out", "dl.h264")
        self.assertNotIn("error", out, r.stderr[-3000:])
        self.assertTrue(out["done"], (out, self.log_about("download", "Download", "dl")))
        self.assertEqual(out["frames"], sum(samples.values()), (out, samples))
        self.assertEqual(self.framemd5(os.path.join(self.tmp, "dl.h264")), want)
        for fault in fixture.FAULTS:
            self.assertNotIn(fault, self.log())

    def test_7_live_view_signaled_over_the_lan(self):
        # The phone hears the answer only on its LAN control connection: no cloud in between. An
        # offer on the LAN is dropped until the transfer module has registered for it, and a
        # phone asks again when nothing answers.
        self.assertTrue(fixture.wait_for(lambda: "P2P API Version" in self.log(), 90))
        for _ in range(3):
            out, r = self.phone("live", "--secs", "4", "--out", "lan.h264", "--lan",
                                "127.0.0.1:%d" % self.run_.lan_port, "--timeout", "15")
            if "error" not in out:
                break
        self.assertNotIn("error", out, r.stderr[-3000:] + self.log_about("LAN", "lan", "signal")[-2000:])
        probe, err = ffprobe(os.path.join(self.tmp, "lan.h264"), "-count_frames", "-show_streams")
        self.assertEqual(err.strip(), "")
        s = probe["streams"][0]
        self.assertEqual((s["width"], s["height"]), (1280, 720))
        self.assertGreater(int(s["nb_read_frames"]), 10, s)  # the frame rate is test_2's to check

    def test_8_a_seventh_session_is_refused_whatever_its_kind(self):
        # Six sessions at once, a WebRTC viewer among them, fill the gateway's table.
        at = len(self.log())
        holders = [subprocess.Popen([PHONE, "live", "--secs", "90", "--count-only", "--timeout", "60"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env,
                                    cwd=self.tmp) for _ in range(5)]
        holders.append(subprocess.Popen([PHONE, "view", "--frames", "100000", "--timeout", "90"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env,
                                        cwd=self.tmp))
        try:
            streaming = lambda: self.log()[at:].count("-> STREAM") >= 6
            self.assertTrue(fixture.wait_for(streaming, 120, 0.5), self.log_about("rtc session")[-3000:])
            for argv in (["live", "--secs", "1"] + SLACK, ["view", "--timeout", "40"]):
                with self.subTest(cmd=argv[0]):
                    r = subprocess.run([PHONE] + argv, capture_output=True, text=True, env=self.env, cwd=self.tmp,
                                       timeout=120)
                    self.assertEqual(r.returncode, 1, r.stdout[-2000:] + r.stderr[-2000:])
                    lines = r.stderr.strip().splitlines()
                    self.assertEqual(len(lines), 1, r.stderr)
                    self.assertIn("refused: close_reason 12", lines[0])
            self.assertIn("incoming connection refused: 6/6", self.log()[at:])
        finally:
            for p in holders:
                p.send_signal(signal.SIGINT)
            for p in holders:
                try:
                    p.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.communicate()

    def offers_seen(self, dev_id, local_key):
        """A watcher of what reaches the device on the double's broker: the offers' session ids, in
        a list that grows as they come, and the client to stop."""
        import paho.mqtt.client as mqtt
        sys.path.insert(0, os.path.join(TOP, "sim", "cloud", "mqtt"))
        import envelope
        seen = []

        def offer(c, u, m):
            try:
                data = envelope.unpack22(m.payload, local_key).get("data") or {}
            except (ValueError, KeyError):
                return
            hdr = data.get("header") or {}
            if hdr.get("type") == "offer":
                seen.append(hdr.get("sessionid"))
        subscribed = threading.Event()
        c = mqtt.Client(client_id="offers-%d" % os.getpid())
        c.username_pw_set("cloud", cloud_link.broker_password(dict(self.info, dir=self.cloud)))
        c.on_connect = lambda c, u, f, rc: c.subscribe("smart/device/in/" + dev_id, 1)
        c.on_subscribe = lambda *a: subscribed.set()
        c.on_message = offer
        c.connect("127.0.0.1", self.info["mqtt_port"], 30)
        c.loop_start()
        self.assertTrue(subscribed.wait(30), "the watcher of offers was not subscribed")
        return seen, c

    def test_9_phones_offering_while_the_gateway_restarts_watch_once_it_is_back(self):
        # As an app does, a phone sends its offer again while the door has not answered: a view and
        # a live view that offered while the gateway was stopped (offers nobody answers, or that
        # reach it before it listens again) get their pictures once it is back.
        dev_id, d = self.run_.device()
        seen, watcher = self.offers_seen(dev_id, d["localKey"])
        self.run_.stop_gateway()
        procs = [subprocess.Popen([PHONE] + a, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=self.env, cwd=self.tmp)
                 for a in (["view", "--frames", "10", "--timeout", "180"],
                           ["live", "--frames", "10", "--secs", "180", "--timeout", "180"])]
        try:
            self.assertTrue(fixture.wait_for(lambda: len(set(seen)) >= 2 or any(p.poll() is not None for p in procs),
                                             120, 0.1), seen)
            self.assertIsNone(procs[0].poll())
            self.assertIsNone(procs[1].poll())
            self.run_.start_gateway()
            outs = [p.communicate(timeout=300) for p in procs]
        finally:
            watcher.loop_stop()
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.communicate()
        for p, (so, se) in zip(procs, outs):
            summary = [l for l in (json.loads(l) for l in so.splitlines() if l.startswith("{"))
                       if l.get("event", "done") == "done"][-1:]  # the view's "done", the live's summary
            self.assertEqual(p.returncode, 0, so[-2000:] + se[-2000:] + self.log()[-3000:])
            self.assertGreaterEqual(summary[0].get("frames", 0), 10, summary)
            self.assertGreater(summary[0].get("offers", 0), 1, summary)


if __name__ == "__main__":
    GATEWAY = sys.argv.pop(1)
    unittest.main(verbosity=2)
