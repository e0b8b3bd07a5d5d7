#!/usr/bin/python3
"""The gateway binary streaming to the media-gateway stand-in on the cloud double's order: the
moto "wg" start reaches the device over MQTT, the device logs in to the stand-in both ways and
streams; ffprobe and ffmpeg check what the stand-in wrote; stream type and stop orders take
effect. Starts the double and the gateway the way the phone test does.

Usage: cloud_gw_stream_e2e.py <gateway executable>
"""
import os
import subprocess
import sys
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import phone_dp_e2e  # noqa: E402
from phone_dp_e2e import wait_for  # noqa: E402


def run(*argv):
    p = subprocess.run(list(argv), capture_output=True, text=True)
    return p.stdout + p.stderr


class CloudGatewayStream(phone_dp_e2e.PhoneDataPoints):
    def wg(self, path, body):
        return self.link._post("/wg/" + path, body)

    def frames(self):
        return self.wg("events", {})["frames"]

    def test_streams_on_order(self):
        dev = self.link.dev_id
        def logged_in():
            return any(e.get("ev") == "login" and e.get("ok") for e in self.wg("events", {})["events"])
        # An order that reaches a gateway still starting its streamer is dropped: order again.
        for _ in range(3):
            started = self.wg("start", {"devId": dev, "streamType": 3})
            ok = wait_for(logged_in, 20, 0.2)
            if ok:
                break
        self.assertTrue(ok, "%s\n%s" % (self.wg("events", {}), self.log()[-3000:]))
        self.assertTrue(wait_for(lambda: self.frames().get("video2", 0) >= 50, 30, 0.2), self.frames())
        # Audio and video arrive on their own pace: a loaded machine may have sent fewer audio
        # frames by the time the video's fiftieth came.
        self.assertTrue(wait_for(lambda: self.frames().get("audio1", 0) > 20, 30, 0.2), self.frames())

        # Stream type: audio alone.
        self.wg("cmd", {"streamType": 1})
        time.sleep(1)
        video = self.frames().get("video2", 0)
        time.sleep(1)
        self.assertEqual(self.frames().get("video2", 0), video)

        # A stop naming another session is ignored; the session's own stop ends it.
        self.wg("stop", {"devId": dev, "sessionId": "0" * 32})
        time.sleep(1)
        self.assertFalse(any(e.get("ev") == "closed" for e in self.wg("events", {})["events"]))
        self.wg("stop", {"devId": dev, "sessionId": started["sessionId"]})
        self.assertTrue(wait_for(lambda: any(e.get("ev") == "closed"
                                             for e in self.wg("events", {})["events"]), 20, 0.2))

        out = started["dir"]
        probe = run("ffprobe", "-v", "error", "-show_streams", os.path.join(out, "v2.h264"))
        self.assertIn("codec_name=h264", probe)
        heads = [e for e in self.double_events() if e.get("kind") == "video"]
        self.assertIn("width=%d" % heads[0]["w"], probe)
        self.assertIn("height=%d" % heads[0]["h"], probe)
        self.assertEqual(run("ffmpeg", "-v", "error", "-i", os.path.join(out, "v2.h264"), "-f", "null", "-"), "")
        self.assertEqual(run("ffmpeg", "-v", "error", "-f", "mulaw", "-ar", "8000", "-ac", "1", "-i",
                             os.path.join(out, "a.raw"), "-f", "null", "-"), "")
        log = self.log()
        for fault in ("AddressSanitizer", "runtime error"):
            self.assertNotIn(fault, log)

    def double_events(self):
        # The first frame heads the stand-in received.
        return self.link._post("/wg/frames", {}).get("frames", [])


if __name__ == "__main__":
    phone_dp_e2e.GATEWAY = sys.argv.pop(1)
    suite = unittest.TestSuite([CloudGatewayStream("test_streams_on_order")])
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
