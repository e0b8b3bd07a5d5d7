#!/usr/bin/python3
"""The resets the cloud double holds for a device (sim/cloud/mqtt/held_orders.py, POST /mqtt/held)
and the provisioning tools' wait for them (sim/phone/held_reset.py): the double's MQTT side on its
own (mqtt_double.py, a real mosquitto) and a device logged in over a socket as MQTT 3.1.1 does. An
order is held while the broker has not taken it (stopped), then while the device's link the broker
sent it on to lasts, and no longer once that link changed in any way; one the broker sent to no
link is lost at once. A provisioning waits while one is held, goes once it is gone, and is refused
in one line when it is still held (or the double is silent) at the end of its wait."""
import contextlib
import fcntl
import io
import json
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests"))
sys.path.insert(0, os.path.join(TOP, "sim", "phone"))
sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))

from double_online_test import DEV, SEC_KEY, login, recv_upto, wait_for  # noqa: E402
import broker as broker_mod  # noqa: E402  (on the path through double_online_test)
import cloud_client  # noqa: E402
import control  # noqa: E402
import held_reset  # noqa: E402
import owner_saves  # noqa: E402  (sim/files, on the path control set)
import phone_cli  # noqa: E402

PY = "/usr/bin/python3"
GOODBYE = b"\xe0\x00"  # MQTT DISCONNECT: how a gateway leaves as it takes a reset


def subscribe(s, topic):
    """SUBSCRIBE at QoS 0, as the gateway listens for the cloud's orders; once the broker's SUBACK came."""
    body = struct.pack(">H", 1) + struct.pack(">H", len(topic)) + topic.encode() + b"\0"
    s.sendall(bytes([0x82, len(body)]) + body)
    return recv_upto(s, 5)[:1] == b"\x90"


# A gateway's stand-in: holds the device root argv[1] as a gateway does (a record lock on its
# run/gateway.lock), says "holds", and with argv[2] reads the UDP socket of that descriptor (its
# access point's port, handed over open), saying "got N" for each datagram, until it is killed.
STAND_IN = r"""
import fcntl, os, socket, sys
fd = os.open(os.path.join(sys.argv[1], "run", "gateway.lock"), os.O_RDWR | os.O_CREAT, 0o600)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("holds", flush=True)
if len(sys.argv) > 2:
    s = socket.socket(fileno=int(sys.argv[2]))
    while True:
        print("got %d" % len(s.recv(4096)), flush=True)
sys.stdin.read()
"""


def canned_answers(listener):
    """Answers each connection to the listening socket with the bytes answer[0] holds at the time,
    then closes it; returns that list, for the caller to fill."""
    answer = []

    def serve():
        while True:
            try:
                c, _ = listener.accept()
            except OSError:
                return
            c.recv(65536)
            c.sendall(answer[0])
            c.close()
    threading.Thread(target=serve, daemon=True).start()
    return answer


class StandIn:
    """A gateway's stand-in process on root (STAND_IN), with sock, when given, as its access point's
    port (the test's own copy closed): what reached it in got."""

    def __init__(self, test, root, sock=None):
        extra = [str(sock.fileno())] if sock else []
        self.p = subprocess.Popen([PY, "-c", STAND_IN, root] + extra, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, pass_fds=tuple(int(x) for x in extra))
        test.addCleanup(self.end)
        if sock:
            sock.close()
        test.assertEqual(self.p.stdout.readline(), "holds\n")
        self.got = []
        threading.Thread(target=lambda: self.got.extend(iter(self.p.stdout.readline, "")), daemon=True).start()

    def end(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()
        self.p.stdin.close()


def hold_run(test, folder, pid):
    """The flock a scripts/run (or its double) holds on folder's lock file, naming pid, until the test ends."""
    fd = os.open(folder, os.O_RDWR | os.O_CREAT, 0o600)
    test.addCleanup(os.close, fd)
    os.write(fd, b"%d\n" % pid)
    fcntl.flock(fd, fcntl.LOCK_EX)


class HeldResets(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="held_reset_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        devices = os.path.join(self.dir, "devices")
        with open(os.open(devices, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("%s:%s:%s\n" % (DEV, SEC_KEY, "0123456789abcdef"))
        self.double = subprocess.Popen(
            ["setpriv", "--pdeathsig", "TERM", "--", PY, os.path.join(TOP, "sim", "cloud", "mqtt", "mqtt_double.py"),
             "--dir", os.path.join(self.dir, "double"), "--device-file", devices],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.stop_double)
        self.info = json.loads(self.double.stdout.readline())
        # Where the tools find scripts/run's double: its double.json in the run's state folder.
        with open(os.path.join(self.info["dir"], "double.json"), "w") as f:
            json.dump(self.info, f)
        saved = os.environ.get("GW_RUN_STATE")
        os.environ["GW_RUN_STATE"] = self.info["dir"]
        self.addCleanup(lambda: os.environ.pop("GW_RUN_STATE") if saved is None else
                        os.environ.update(GW_RUN_STATE=saved))
        self.client = control.Client(self.info)
        self.links = []

    def stop_double(self):
        if self.double.poll() is None:
            os.kill(self.double.pid, signal.SIGCONT)
            self.double.terminate()
            self.double.wait(30)
        self.double.stdout.close()
        for s in self.links:
            s.close()

    def link(self):
        """A new link of the device on the broker, listening for the cloud's orders, once the broker
        shows it."""
        before = self.state()
        s, rc = login(self.info["mqtt_port"], broker_mod.device_password(SEC_KEY))
        self.links.append(s)
        self.assertEqual(rc, 0)
        self.assertTrue(subscribe(s, "smart/device/in/" + DEV))
        self.assertTrue(wait_for(lambda: self.state()["connected"] and self.state()["turn"] != before["turn"]))
        return s

    def state(self):
        return self.client.post("/mqtt/online", {"devId": DEV})

    def gone(self, leave):
        """leave(socket of the device's link), then once the broker shows it gone."""
        leave(self.links[-1])
        self.assertTrue(wait_for(lambda: not self.state()["connected"]), self.state())

    def reset(self, kind="reset_factory"):
        sent = time.time()
        self.client.post("/mqtt/cmd", {"devId": DEV, "protocol": 11, "data": {"type": kind}})
        return sent

    def held(self):
        return self.client.post("/mqtt/held", {})["held"]

    def fates(self):
        """What became of the orders no longer held: [(kind, fate, why)], oldest first."""
        return [(o["kind"], o["fate"], o["why"]) for o in self.client.post("/mqtt/held", {})["gone"]]

    def start_again(self):
        """The double stopped and started again on its folder (its ports its own): its control port
        and broker are new."""
        self.stop_double()
        self.links = []
        self.double = subprocess.Popen(self.double.args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.info = json.loads(self.double.stdout.readline())
        with open(os.path.join(self.info["dir"], "double.json"), "w") as f:
            json.dump(self.info, f)
        self.client = control.Client(self.info)

    def test_held_while_the_link_it_went_to_lasts(self):
        # Off the broker: the broker keeps nothing for the device, so nothing is held, and a link
        # made afterwards does not bring it back: it was dropped.
        self.reset()
        self.assertEqual(self.held(), [])
        self.link()
        self.assertEqual(self.held(), [])
        self.assertEqual(self.fates(), [("reset_factory", "dropped", "the gateway was not on the double's broker when "
                                         "it went")])

        # Once gone, taken only when the gateway said goodbye on the link it went on.
        ends = [
            ("a goodbye", lambda: self.gone(lambda s: s.sendall(GOODBYE)), "taken",
             "the gateway said goodbye to take it"),
            ("a link that drops", lambda: self.gone(lambda s: s.close()), "dropped",
             "the gateway's link it went on ended before it took it: its connection to the double's broker closed"),
            # Within one of the broker log's seconds, too: another link is not the one it went to.
            ("another link takes over", self.link, "dropped",
             "the gateway's link it went on ended before it took it: another connection of it took over"),
        ]
        for what, end, fate, why in ends:
            with self.subTest(what):
                if not self.state()["connected"]:
                    self.link()
                before = len(self.fates())
                sent = self.reset()
                self.reset("unbind")  # the gateway has taken neither: both held, the older first
                held = self.held()
                self.assertEqual([(h["devId"], h["kind"]) for h in held], [(DEV, "reset_factory"), (DEV, "unbind")])
                self.assertAlmostEqual(held[0]["sent"], sent, delta=1)
                self.assertEqual(self.held(), held)  # asked again: still the same link
                end()
                self.assertEqual(self.held(), [])
                self.assertEqual(self.fates()[before:], [("reset_factory", fate, why), ("unbind", fate, why)])

    def test_a_double_started_again_knows_what_it_held(self):
        # One taken, one still held as the double stops: the next double on the folder holds none,
        # and says which was taken and which was lost with its predecessor.
        self.link()
        self.reset()
        self.gone(lambda s: s.sendall(GOODBYE))
        self.link()
        self.reset("unbind")
        self.assertEqual([h["kind"] for h in self.held()], ["unbind"])
        self.start_again()
        self.assertEqual(self.held(), [])
        self.assertEqual(self.fates(), [("reset_factory", "taken", "the gateway said goodbye to take it"),
                                        ("unbind", "dropped", "the cloud double stopped before the gateway took it")])
        # Kept as the file says, the owner's alone; one that does not read is said and set aside.
        kept = os.path.join(self.info["dir"], "held_orders.json")
        self.assertEqual(os.stat(kept).st_mode & 0o777, 0o600)
        with open(kept, "w") as f:
            f.write("{")
        self.start_again()
        self.assertEqual((self.held(), self.fates()), ([], []))

    def test_held_while_the_broker_has_not_taken_it(self):
        # The broker stopped: the double's client holds the order, whether the device is on or not
        # (a device that comes back before the broker takes the order would get it); once the
        # broker goes on, it finds the device gone, and the order goes nowhere.
        broker = broker_mod.left_brokers(os.path.join(self.info["dir"], "mqtt"))
        self.assertEqual(len(broker), 1)
        for on in (True, False):
            with self.subTest(device_on=on):
                self.link()
                if not on:
                    self.gone(lambda s: s.sendall(GOODBYE))
                os.kill(broker[0], signal.SIGSTOP)
                try:
                    self.reset()  # answered once the double gave up waiting for the broker (5 s)
                    self.assertEqual([h["kind"] for h in self.held()], ["reset_factory"])
                    self.links[-1].close()  # gone meanwhile: the broker will see it first
                    self.assertEqual([h["kind"] for h in self.held()], ["reset_factory"])
                finally:
                    os.kill(broker[0], signal.SIGCONT)
                self.assertTrue(wait_for(lambda: not self.state()["connected"]), self.state())
                self.assertTrue(wait_for(lambda: self.held() == []), self.held())

    def test_held_while_the_client_is_off_the_broker(self):
        # The broker gone (stopped, then started again): a reset given while the double's client is
        # off it is kept by the client and sent once it is back, so it is held meanwhile; sent then
        # to no link of the device (it went with the old broker), it is lost.
        self.link()
        self.client.post("/mqtt/broker", {"action": "stop"})
        refused = []

        def sent_while_off():
            # Answered at once with an error once the client knows the broker went (before, the
            # double waits for the broker as for a stalled one): both kinds are held.
            try:
                self.reset()
            except OSError as e:
                refused.append(e)
            return refused
        self.assertTrue(wait_for(sent_while_off))
        held = self.held()
        self.assertTrue(held and {h["kind"] for h in held} == {"reset_factory"}, held)
        self.assertEqual(held_reset.ask(self.client)[0]["held"], held)  # a provisioning waits
        self.client.post("/mqtt/broker", {})
        self.assertTrue(wait_for(lambda: self.held() == []), self.held())

    def wait_taken(self, wait_s=held_reset.WAIT_S):
        """held_reset.wait_taken as scripts/board provision calls it, in a thread: (thread, its
        standard error, [its failure], [what it returned])."""
        err, failed, went = io.StringIO(), [], []

        def run():
            with contextlib.redirect_stderr(err):
                try:
                    went.append(held_reset.wait_taken("scripts/board provision", "provisioning", "provision"))
                except phone_cli.Failure as e:
                    failed.append(str(e))
                except Exception as e:  # noqa: BLE001 - the tool would say it is its own fault
                    failed.append("unexpected %r" % e)
        held_reset.WAIT_S, saved = wait_s, held_reset.WAIT_S
        self.addCleanup(setattr, held_reset, "WAIT_S", saved)
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t, err, failed, went

    WAITING = ("scripts/board provision: the cloud holds reset_factory for device %s (sent at %s), which the gateway "
               "has not taken yet and which would undo this provisioning; waiting up to %d s for it to go through: "
               "the gateway is slow or stopped, or the double's broker has not taken the order yet\n")
    SILENT = ("scripts/board provision: the cloud double did not answer whether it holds a reset for the gateway; "
              "waiting up to 1 s for its answer\n")

    def test_a_provisioning_waits_for_the_held_reset(self):
        self.link()
        # Nothing held: it goes at once, saying nothing.
        t, err, failed, went = self.wait_taken()
        t.join(30)
        self.assertEqual((t.is_alive(), err.getvalue(), failed, went), (False, "", [], [{"taken": [], "dropped": []}]))

        # Held, then taken (the goodbye): it said once that it waits, and goes, knowing the gateway
        # took it (it resets and starts again).
        self.reset()
        order = self.held()[0]
        t, err, failed, went = self.wait_taken()
        self.assertTrue(wait_for(err.getvalue))
        self.gone(lambda s: s.sendall(GOODBYE))
        t.join(30)
        self.assertEqual((t.is_alive(), err.getvalue(), failed), (False, self.WAITING % (DEV, held_reset.at(
            order["sent"]), 60), []))
        self.assertEqual(went, [{"taken": [order], "dropped": []}])

        # Held, then dropped with the link it went on: said in a line, and it goes.
        self.link()
        self.reset()
        order = self.held()[0]
        t, err, failed, went = self.wait_taken()
        self.assertTrue(wait_for(err.getvalue))
        self.gone(lambda s: s.close())
        t.join(30)
        self.assertEqual((t.is_alive(), failed, went), (False, [], [{"taken": [], "dropped": [order]}]))
        self.assertEqual(err.getvalue(), self.WAITING % (DEV, held_reset.at(order["sent"]), 60) + (
            "scripts/board provision: the reset was dropped before it reached the gateway: reset again if you still "
            "mean it (reset_factory for device %s (sent at %s): the gateway's link it went on ended before it took "
            "it: its connection to the double's broker closed); this provisioning goes on\n"
            % (DEV, held_reset.at(order["sent"]))))

        # Still held when the wait is over: one line, nothing sent.
        self.link()
        self.reset()
        sent = held_reset.at(self.held()[0]["sent"])
        t, err, failed, went = self.wait_taken(1)
        t.join(30)
        self.assertEqual((t.is_alive(), err.getvalue()), (False, self.WAITING % (DEV, sent, 1)))
        self.assertEqual(failed, [
            "the cloud still holds reset_factory for device %s (sent at %s), which the gateway has not taken within "
            "1 s: the gateway is slow or stopped, or the double's broker has not taken the order yet; nothing was "
            "sent, as the reset would undo it: provision again once the gateway took it and reset, or once its link "
            "dropped (the order is lost then)" % (DEV, sent)])

        # A double that does not answer whether it holds one: the same, once the wait is over, and no
        # later: a question takes what is left of the wait at most (not a question's own 5 s, then
        # the wait, then another question).
        os.kill(self.double.pid, signal.SIGSTOP)
        started = time.monotonic()
        t, err, failed, went = self.wait_taken(1)
        t.join(30)
        self.assertLess(time.monotonic() - started, held_reset.ASK_S)
        self.assertEqual((t.is_alive(), len(failed)), (False, 1))
        held_reset.ASK_S, saved = 0.5, held_reset.ASK_S
        self.addCleanup(setattr, held_reset, "ASK_S", saved)
        t, err, failed, went = self.wait_taken(1)
        t.join(30)
        os.kill(self.double.pid, signal.SIGCONT)
        self.assertEqual((t.is_alive(), err.getvalue()), (False, self.SILENT))
        self.assertEqual(len(failed), 1)
        self.assertTrue(failed[0].startswith("the cloud double did not answer clearly within 1 s whether it holds a "
                                             "reset for the gateway ("), failed)
        self.assertTrue(failed[0].endswith("): nothing was sent; provision again once it answers"), failed)

        # Held, then the double ended (the order went with it): said, and it goes.
        t, err, failed, went = self.wait_taken()
        self.assertTrue(wait_for(err.getvalue))
        self.stop_double()
        t.join(30)
        self.assertEqual((t.is_alive(), failed), (False, []))
        self.assertEqual(len(went[0]["dropped"]), 1, went)
        # Asked as the double stops, its last answer has the broker gone; asked after, none runs, and
        # its record says it held the order as it stopped.
        self.assertRegex(err.getvalue(), r"\nscripts/board provision: the reset was dropped before it reached the "
                         r"gateway: reset again if you still mean it \(reset_factory for device %s \(sent at %s\): "
                         r"(the cloud double stopped before the gateway took it|the gateway's link it went on ended "
                         r"before it took it: the double's broker stopped)\); this provisioning goes on\n$" % (DEV, sent))

        # No double runs (its port closed), or its double.json is not one: there is none to hold a reset.
        for double_json in (self.info, []):
            with open(os.path.join(self.info["dir"], "double.json"), "w") as f:
                json.dump(double_json, f)
            t, err, failed, went = self.wait_taken()
            t.join(30)
            self.assertEqual((t.is_alive(), err.getvalue(), failed), (False, "", []))

    def provisionings(self, n=1, env=None):
        """n tools at once that hand the gateway a provisioning, each in a process of its own, as
        scripts/board provision asks (held_reset.wait_taken): [(status, standard error)]."""
        code = ("import sys; sys.path.insert(0, %r); import held_reset, phone_cli\n"
                "try:\n    held_reset.wait_taken('scripts/board provision', 'provisioning', 'provision')\n"
                "except phone_cli.Failure as e:\n    sys.exit('failed: %%s' %% e)\n" % os.path.join(TOP, "sim", "phone"))
        ps = [subprocess.Popen([PY, "-c", code], env=dict(os.environ, **(env or {})), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for _ in range(n)]
        errs = [p.communicate(timeout=120)[1] for p in ps]
        return [(p.returncode, err) for p, err in zip(ps, errs)]

    DROPPED = ("scripts/board provision: the reset was dropped before it reached the gateway: reset again if you "
               "still mean it (%s for device %s (sent at %s): %s); this provisioning goes on\n")

    def said(self, order, why):
        return self.DROPPED % (order["kind"], order["devId"], held_reset.at(order["sent"]), why)

    def last_gone(self):
        return self.client.post("/mqtt/held", {})["gone"][-1]

    def test_a_dropped_reset_is_said_once_on_any_road(self):
        # Dropped while no provisioning waited (the gateway off the broker as it went): the next
        # provisioning says it, one of four at once, and the one after says nothing.
        self.reset()
        order = self.last_gone()
        off = "the gateway was not on the double's broker when it went"
        four = self.provisionings(4)
        self.assertEqual([code for code, _ in four], [0] * 4, four)
        self.assertEqual(sorted(err for _, err in four), [""] * 3 + [self.said(order, off)])
        self.assertEqual(self.provisionings(), [(0, "")])

        # Held as the double stopped, and a double started again on its folder.
        self.link()
        self.reset("unbind")
        order = self.held()[0]
        self.start_again()
        stopped = "the cloud double stopped before the gateway took it"
        self.assertEqual(self.provisionings(), [(0, self.said(order, stopped))])
        self.assertEqual(self.provisionings(), [(0, "")])

        # Held as the double was killed, and none runs: what its record still lists as held went
        # with it. Told then, it is not said again by the next double either.
        self.link()
        self.reset()
        order = self.held()[0]
        self.double.kill()
        self.double.wait(30)
        self.assertEqual(self.provisionings(), [(0, self.said(order, stopped))])
        self.assertEqual(self.provisionings(), [(0, "")])
        self.start_again()
        self.assertEqual(self.fates()[-1], ("reset_factory", "dropped", stopped))
        self.assertEqual(self.provisionings(), [(0, "")])

    def test_what_is_at_the_records_names(self):
        # The double's record of its orders (held_orders.json) and the tools' record of what they
        # said (held_told.json): only the owner's regular file is read. Anything else there (a fifo
        # would hold its reader for ever; a link leads elsewhere) is one line, and nothing waits.
        folder = self.info["dir"]
        self.link()
        self.reset()
        order = self.held()[0]
        self.double.kill()
        self.double.wait(30)
        record = os.path.join(folder, "held_orders.json")
        kept = os.path.join(self.dir, "kept.json")
        os.rename(record, kept)  # held as the double was killed
        stopped = "the cloud double stopped before the gateway took it"

        def fifo(path):
            os.mkfifo(path, 0o600)

        def link(path):
            os.symlink(kept, path)

        for what, make in (("a fifo", fifo), ("a link", link)):
            with self.subTest(what):
                make(record)
                self.addCleanup(lambda: os.path.lexists(record) and os.remove(record))
                self.assertEqual(self.provisionings(), [(0, "scripts/board provision: %s unreadable (%s): the resets "
                                                            "a stopped cloud double held are not known\n" % (
                                                                record, "a link is there, which is not read"
                                                                if what == "a link" else "a fifo of this user's is "
                                                                "there, not a regular file of this user's"))])
                # The double starts all the same, says so in one line, and keeps its own there from
                # then on where it may (in place of a link of the owner's, not through it).
                double = subprocess.Popen(self.double.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          text=True)
                self.addCleanup(lambda: double.poll() is None and (double.kill(), double.wait()))
                ready = []
                t = threading.Thread(target=lambda: ready.append(double.stdout.readline()), daemon=True)
                t.start()
                t.join(120)
                self.assertTrue(ready and ready[0], "the double did not start with %s at %s" % (what, record))
                info = json.loads(ready[0])
                client = control.Client(info)
                self.assertEqual(client.post("/mqtt/held", {}), {"held": [], "gone": []})
                double.terminate()
                _, err = double.communicate(timeout=30)
                self.assertEqual(err.count("held_orders.json"), 1, err)
                self.assertIn("double: %s unreadable (" % record, err)
                self.assertEqual(os.path.islink(record) or stat.S_ISFIFO(os.lstat(record).st_mode), what == "a fifo")
                os.remove(record)

        # The tools' record of what they said: not through a link, never a fifo read. What is said
        # cannot be kept there, so it is said, with that, and said again the next time.
        os.rename(kept, record)
        told = os.path.join(folder, "held_told.json")
        os.mkfifo(told, 0o600)
        unkept = ("scripts/board provision: what was said of dropped resets is not kept (%s: a fifo of this user's is "
                  "there, which a save never replaces): it may be said again\n" % told)
        for _ in range(2):
            self.assertEqual(self.provisionings(), [(0, self.said(order, stopped) + unkept)])
        os.remove(told)
        os.symlink(kept, told)
        self.assertEqual(self.provisionings(), [(0, self.said(order, stopped))])
        self.assertFalse(os.path.exists(kept), "written through the link")
        self.assertEqual(self.provisionings(), [(0, "")])

    def test_only_a_clear_answer_counts(self):
        # The double that runs for the root (it holds double.lock) answers with an error of its own
        # (the full double without its MQTT side: 400), or with what does not read: it cannot be
        # told whether a reset is held, so the provisioning waits, and is refused at the end.
        state = os.path.join(self.dir, "full")
        full = subprocess.Popen([PY, os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", state, "--no-plugins",
                                 "--exit-with-parent"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: full.poll() is None and (full.kill(), full.wait()))
        info = os.path.join(state, "double.json")
        self.assertTrue(wait_for(lambda: os.path.exists(info) and os.path.getsize(info) or full.poll() is not None))
        self.assertIsNone(full.poll())
        self.assertEqual(phone_cli.lock_holder(os.path.join(state, "double.lock")), full.pid)

        answers = {"cut short": b"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"held\": [",
                   "not JSON": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
                   "not the answer": b"HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"held\": \"no\"}",
                   "an order that is not one": b"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"held\": [\"x\"]}",
                   # Only a 200 is the double's answer.
                   "another 2xx": b"HTTP/1.1 201 Created\r\nContent-Length: 12\r\n\r\n{\"held\": []}"}
        stand_in = socket.socket()
        stand_in.bind(("127.0.0.1", 0))
        stand_in.listen(8)
        self.addCleanup(stand_in.close)
        answer = canned_answers(stand_in)
        os.environ["GW_RUN_STATE"] = state
        with open(info) as f:
            real = json.load(f)
        rows = [("the double's error of its own", real, "it answered HTTP 400 ")] + [
            (what, dict(real, ctl_port=stand_in.getsockname()[1]), "it answered HTTP 201 " if what == "another 2xx"
             else "") for what in answers]
        for what, double_json, why in rows:
            with self.subTest(what):
                answer[:] = [answers.get(what, b"")]
                # Written as the double writes it: the lock names the double that runs.
                owner_saves.write_private(info, json.dumps(double_json))
                t, err, failed, went = self.wait_taken(1)
                t.join(30)
                self.assertEqual((t.is_alive(), err.getvalue(), went), (False, self.SILENT, []))
                self.assertEqual(len(failed), 1, failed)
                self.assertTrue(failed[0].startswith("the cloud double did not answer clearly within 1 s whether it "
                                                     "holds a reset for the gateway (" + why), failed)

    def test_a_reply_that_does_not_read_from_another_network(self):
        # The lab's phone asks in the double's network (control.in_network, on a thread of its own):
        # a reply there that does not read is "cannot tell", as on the host, not the thread's end.
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        ns = "hn%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", ns], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", ns])
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        # A double in that network, as the tool finds it: a process of it named by the held lock,
        # and a control port on its loopback that answers as each row says.
        there = subprocess.Popen(["ip", "netns", "exec", ns, "sleep", "600"])
        self.addCleanup(lambda: (there.kill(), there.wait()))
        self.assertTrue(wait_for(lambda: os.stat("/proc/%d/ns/net" % there.pid).st_ino !=
                                 os.stat("/proc/self/ns/net").st_ino))
        lock = os.path.join(self.info["dir"], "double.lock")
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)
        os.write(fd, b"%d\n" % there.pid)
        fcntl.flock(fd, fcntl.LOCK_EX)
        stand_in = control.in_network("/run/netns/" + ns, socket.socket)
        self.addCleanup(stand_in.close)
        stand_in.bind(("127.0.0.1", 0))
        stand_in.listen(8)
        answer = canned_answers(stand_in)
        client = control.Client(dict(self.info, ctl_port=stand_in.getsockname()[1]))
        rows = [("cut short", b"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"held\": [", "its answer does not read "
                 "(IncompleteRead)"),
                ("not JSON", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "its answer does not read "
                 "(JSONDecodeError)"),
                ("another 2xx", b"HTTP/1.1 201 Created\r\nContent-Length: 12\r\n\r\n{\"held\": []}", "it answered "
                 "HTTP 201 Created"),
                ("the answer", b"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"held\": []}", None)]
        for what, reply, why in rows:
            with self.subTest(what):
                answer[:] = [reply]
                self.assertEqual(held_reset.ask(client, there.pid), (None, why) if why else (held_reset.NOTHING, None))

    def phone_reset(self, *argv, wait=True):
        """scripts/phone reset ARGV on this double, as its user types it: (status, output, error,
        seconds it took), or the process with wait=False."""
        env = dict(os.environ, GW_ROOT=os.path.join(self.dir, "root"), GW_RUN_STATE=self.info["dir"])
        started = time.monotonic()
        p = subprocess.Popen([os.path.join(TOP, "scripts", "phone"), "reset"] + list(argv), env=env, text=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        if not wait:
            return p
        out, err = p.communicate(timeout=120)
        return p.returncode, out, err, time.monotonic() - started

    def test_reset_says_what_the_double_holds(self):
        # The phone's reset tells what the double holds, as a provisioning finds it: held, the cloud
        # holds it; dropped, lost and why (and then no provisioning says it again); taken, it took.
        # Its device as scripts/run's double records it, and the double's lock naming it (its broker
        # is what may be stopped).
        owner_saves.write_private(os.path.join(self.info["dir"], "state.json"), json.dumps(
            {"activated": {DEV: {"uuid": DEV, "secKey": SEC_KEY, "localKey": "0123456789abcdef"}}}))
        fd = os.open(os.path.join(self.info["dir"], "double.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)
        os.write(fd, b"%d\n" % self.double.pid)
        fcntl.flock(fd, fcntl.LOCK_EX)
        lost = (r"^scripts/phone reset: device %s did not take reset_factory, and it will not be carried out: the "
                r"cloud dropped it before it reached the gateway: %s \(device %s is offline: [^()]+\); reset again if "
                r"you still mean it\n$")

        # Off the broker as it went: lost at once, said, and not by the next provisioning.
        code, out, err, _ = self.phone_reset("--wait", "20")
        self.assertEqual((code, out), (1, ""), err)
        self.assertRegex(err, lost % (DEV, re.escape("the gateway was not on the double's broker when it went"), DEV))
        self.assertEqual(self.provisionings(), [(0, "")])

        # Taken on the link it went on (the gateway's goodbye), or dropped with that link.
        ends = [("taken", lambda s: s.sendall(GOODBYE), None),
                ("dropped", lambda s: s.close(), "the gateway's link it went on ended before it took it: its "
                 "connection to the double's broker closed")]
        for what, end, why in ends:
            with self.subTest(what):
                link = self.link()
                p = self.phone_reset("--wait", "60", wait=False)
                self.assertTrue(wait_for(self.held))
                # Held from before the broker has it: the link ends once the order reached it.
                link.settimeout(60)
                self.assertEqual(recv_upto(link, 1)[:1], b"\x30", "the order did not reach the gateway's link")
                self.gone(end)
                out, err = p.communicate(timeout=120)
                if why is None:
                    self.assertEqual((p.returncode, err), (0, ""))
                    self.assertRegex(out, r"^%s took reset_factory: it left the double's broker at [0-9:]{8} and "
                                          r"resets\n$" % DEV)
                else:
                    self.assertEqual((p.returncode, out), (1, ""), err)
                    self.assertRegex(err, lost % (DEV, re.escape(why), DEV))
                self.assertEqual(self.provisionings(), [(0, "")])

        # The broker stopped after the gateway left: the double's client holds the order (it has no
        # broker to give it to), and so does the reset say, within its wait; --wait 0 only sends.
        # Neither waits for the double's own wait for its broker.
        self.link()
        self.gone(lambda s: s.sendall(GOODBYE))
        broker = broker_mod.left_brokers(os.path.join(self.info["dir"], "mqtt"))[0]
        os.kill(broker, signal.SIGSTOP)
        self.addCleanup(os.kill, broker, signal.SIGCONT)
        code, out, err, took = self.phone_reset("--wait", "1")
        self.assertEqual((code, out, err), (1, "", (
            "scripts/phone reset: device %s did not take reset_factory within 1 s: the cloud double's broker (pid %d) "
            "is stopped (kill -CONT %d continues it); the cloud holds the order, and the gateway carries it out when "
            "it next reads it, unless its link drops first (the order is lost then: reset again); a provisioning "
            "given meanwhile waits for it\n" % (DEV, broker, broker))))
        self.assertLess(took, cloud_client.PUBLISH_WAIT_S)
        t, err, failed, went = self.wait_taken(1)
        t.join(30)
        self.assertIn("the cloud holds reset_factory for device %s" % DEV, err.getvalue())
        self.assertEqual(len(failed), 1, failed)
        code, out, err, took = self.phone_reset("--wait", "0")
        self.assertEqual((code, out, err), (0, "sent reset_factory to %s\n" % DEV, ""))
        self.assertLess(took, cloud_client.PUBLISH_WAIT_S)
        # The broker goes on, finds the gateway gone: both lost, said once by the next provisioning.
        os.kill(broker, signal.SIGCONT)
        self.assertTrue(wait_for(lambda: self.held() == []), self.held())
        got = self.provisionings()
        self.assertEqual([code for code, _ in got], [0])
        self.assertEqual(got[0][1].count("the reset was dropped before it reached the gateway"), 2, got)
        self.assertEqual(self.provisionings(), [(0, "")])

    def test_every_road_waits(self):
        # Each tool that hands the gateway a provisioning, at a stand-in of what it hands it to:
        # nothing reaches it while the reset is held; once the device took the reset, it goes.
        root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(root, "run"), 0o700)
        token = os.path.join(self.dir, "token")
        with open(os.open(token, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("AY0123456789ab\n")
        got = {}

        def serve(name, sock, answer=None):
            def run():
                while True:
                    try:
                        if sock.type == socket.SOCK_DGRAM:
                            data = sock.recv(4096)
                        else:
                            c, _ = sock.accept()
                            data = c.recv(4096)
                            if answer:
                                c.sendall(answer)
                            c.close()
                    except OSError:
                        return
                    got.setdefault(name, data)
            sock.settimeout(None)
            threading.Thread(target=run, daemon=True).start()
            self.addCleanup(sock.close)

        board = socket.socket(socket.AF_UNIX)
        board.bind(os.path.join(root, "run", "board.sock"))
        board.listen(4)
        serve("board", board, b"ok\n")
        lan = socket.socket()
        lan.bind(("127.0.0.1", 0))
        lan.listen(4)
        serve("lan", lan)
        # The access point's port: the gateway's started again, once the one that took the reset went.
        ap = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(ap.close)
        ap.bind(("127.0.0.1", 0))
        roads = [
            ("board", ["board", "provision", "home", "-", "--token-file", token], "scripts/board provision",
             "provisioning"),
            ("lan", ["phone", "lan", "--host", "127.0.0.1:%d" % lan.getsockname()[1], "bind", "--token-file", token],
             "scripts/phone lan", "binding"),
            ("ap", ["phone", "provision", "ap", "--host", "127.0.0.1", "--port", str(ap.getsockname()[1]), "--ssid",
                    "home", "--token-file", token, "--wait", "0"], "scripts/phone provision ap", "provisioning"),
        ]
        env = dict(os.environ, GW_ROOT=root, GW_RUN_STATE=self.info["dir"])
        for name, argv, what, noun in roads:
            with self.subTest(name):
                if name == "ap":  # the gateway that takes the reset, and a run to start it again
                    took = StandIn(self, root)
                    hold_run(self, os.path.join(os.path.dirname(self.info["dir"]), "run.lock"), os.getpid())
                self.link()
                self.reset()
                sent = held_reset.at(self.held()[0]["sent"])
                p = subprocess.Popen([os.path.join(TOP, "scripts", argv[0])] + argv[1:], env=env, text=True,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(lambda p=p: p.poll() is None and p.kill())
                first = []
                t = threading.Thread(target=lambda: first.append(p.stderr.readline()), daemon=True)
                t.start()
                t.join(60)
                self.assertEqual(first, ["%s: the cloud holds reset_factory for device %s (sent at %s), which the "
                                         "gateway has not taken yet and which would undo this %s; waiting up to 60 s "
                                         "for it to go through: the gateway is slow or stopped, or the double's broker "
                                         "has not taken the order yet\n" % (what, DEV, sent, noun)])
                self.assertNotIn(name, got)
                self.gone(lambda s: s.sendall(GOODBYE))
                if name == "ap":  # it goes down, and the gateway started again takes the port
                    self.assertEqual(p.stderr.readline(), "%s: the gateway took the reset and starts again; waiting "
                                     "up to 60 s for its access point (127.0.0.1:%d) to open\n"
                                     % (what, ap.getsockname()[1]))
                    took.end()
                    got["ap"] = StandIn(self, root, ap).got
                self.assertTrue(wait_for(lambda: got.get(name)), "%s handed nothing over" % what)
                out, err = p.communicate(timeout=60)
                if name != "lan":  # the stand-in answers no LAN control
                    self.assertEqual((p.returncode, err), (0, ""), out)

    def test_provision_ap_from_another_network_and_after_the_restart(self):
        # The phone in a network namespace of its own (the lab's phone), where the double's loopback
        # port is not: it asks in the double's. Once the gateway took the reset, it waits for the
        # gateway started again, a process other than the one that took it, to open its access
        # point, and hands over to that one: never to the one going down, also while that one
        # still has its port open.
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        ns = "hr%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", ns], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", ns])
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(root, "run"), 0o700)
        # scripts/run and its double as the tools find them: each lock held, naming its holder.
        hold_run(self, os.path.join(os.path.dirname(self.info["dir"]), "run.lock"), os.getpid())
        hold_run(self, os.path.join(self.info["dir"], "double.lock"), self.double.pid)
        token = os.path.join(self.dir, "token")
        with open(os.open(token, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("AY0123456789ab\n")
        port = 16669
        env = dict(os.environ, GW_ROOT=root, GW_RUN_STATE=self.info["dir"])

        def access_point():
            s = control.in_network("/run/netns/" + ns, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
            s.bind(("127.0.0.1", port))
            return s
        for open_at in ("before the reset, and as it goes down", "once started again"):
            with self.subTest(access_point_open=open_at):
                stand_ins = [StandIn(self, root, access_point() if open_at.startswith("before") else None)]
                try:  # the next row's stand-ins hold the root in turn
                    self.link()
                    self.reset()
                    p = subprocess.Popen(["ip", "netns", "exec", ns, os.path.join(TOP, "scripts", "phone"),
                                          "provision", "ap", "--port", str(port), "--ssid", "home", "--token-file",
                                          token, "--wait", "0"], env=env, text=True, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.addCleanup(lambda p=p: p.poll() is None and p.kill())
                    self.assertIn("the cloud holds reset_factory", p.stderr.readline())
                    self.gone(lambda s: s.sendall(GOODBYE))
                    self.assertEqual(p.stderr.readline(), "scripts/phone provision ap: the gateway took the reset and "
                                     "starts again; waiting up to 60 s for its access point (127.0.0.1:%d) to open\n"
                                     % port)
                    stand_ins[0].end()
                    stand_ins.append(StandIn(self, root, access_point()))
                    out, err = p.communicate(timeout=60)
                    self.assertEqual((p.returncode, err), (0, ""), out)
                    self.assertEqual(json.loads(out)["took"], None)
                    self.assertTrue(wait_for(lambda: len(stand_ins[1].got) == 3), stand_ins[1].got)
                    self.assertEqual(stand_ins[0].got, [])
                finally:
                    for g in stand_ins:
                        g.end()


if __name__ == "__main__":
    unittest.main(verbosity=2)
