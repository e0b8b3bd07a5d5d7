#!/usr/bin/python3
"""The cloud double hands out a device's keys as a cloud does: only to an activation with a binding
token of the owner's (one activation each, for a limited time, the next one written to the token
file), and what it keeps for a device (the storage and media keys, the object store's credentials)
only to the device it activated. Another local user (nobody) who knows the gateway's identity from
scripts/run tries the old default token, a guessed one, the device's auth key on the storage APIs
and the store's old fixed credentials, and gets nothing; the keys differ per double folder and
outlive a restart of the double."""
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "sim", "cloud", "https"))
sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))
sys.path.insert(0, os.path.join(TOP, "sim", "files"))
sys.path.insert(0, os.path.join(TOP, "tests"))

import binding_tokens  # noqa: E402
import cloud_probe as probe  # noqa: E402
import control  # noqa: E402
import owner_saves  # noqa: E402
import gateway_e2e as fixture  # noqa: E402

PY = "/usr/bin/python3"
UUID, AUTH_KEY = fixture.DEVICE.split(":")


def read(path):
    with open(path) as f:
        return f.read()


class DoubleTokens(unittest.TestCase):
    def folder(self):
        d = tempfile.mkdtemp(prefix="gw_double_tokens_")
        self.addCleanup(shutil.rmtree, d, True)
        owner_saves.write_private(os.path.join(d, "devices"), fixture.DEVICE + "\n")
        return d

    def start(self, d, *options, token=None):
        """A double on <d>/cloud knowing the gateway, its token file <d>/tokens (written with token
        when given); (process, double.json)."""
        tokens = os.path.join(d, "tokens")
        if token:
            owner_saves.write_private(tokens, token + "\n")
        cloud = os.path.join(d, "cloud")
        info_path = os.path.join(cloud, "double.json")
        if os.path.exists(info_path):
            os.remove(info_path)
        with open(os.path.join(d, "double.err"), "a") as err:
            p = subprocess.Popen([PY, os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", cloud,
                                  "--state", os.path.join(d, "state.json"), "--device-file",
                                  os.path.join(d, "devices"), "--token-file", tokens, "--exit-with-parent"] +
                                 list(options),
                                 stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        self.assertTrue(fixture.wait_for(lambda: os.path.exists(info_path) and os.path.getsize(info_path) or
                                         p.poll() is not None, 60))
        self.assertIsNone(p.poll(), read(os.path.join(d, "double.err")))
        return p, json.loads(read(info_path))

    def stop(self, p):
        p.send_signal(signal.SIGTERM)
        p.wait(30)

    def file_token(self, d):
        """The token file's one token; the file is the owner's alone."""
        path = os.path.join(d, "tokens")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        lines = read(path).split()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^[A-Za-z0-9]{14}$")
        return lines[0]

    def test_only_a_token_of_the_owner_activates_once_and_only_the_device_gets_its_keys(self):
        d = self.folder()
        token = binding_tokens.make()
        _, info = self.start(d, token=token)
        seen = probe.as_another([info["https_port"], info["store_port"], UUID, AUTH_KEY], token)
        for step in ("old_token", "guessed_token", "old_token_lookup", "token_again"):
            self.assertIs(seen[step]["success"], False, (step, sorted(seen[step].get("result") or {})))
            self.assertNotIn("secKey", json.dumps(seen[step]))
        for what, reply in seen["with_auth_key"].items():
            self.assertIs(reply["success"], False, (what, sorted(reply.get("result") or {})))
        self.assertEqual(seen["old_store_put"], 403)
        # The owner's token: looked at by region discovery, then used up by one activation.
        self.assertIs(seen["token_lookup"]["success"], True, seen["token_lookup"])
        self.assertIs(seen["token"]["success"], True, seen["token"])
        # The activated device alone gets the folder's keys, and the store takes them.
        keys = json.loads(read(os.path.join(d, "cloud", "cloud_keys.json")))
        self.assertEqual(seen["as_device"]["secret"]["result"]["encryptKey"], keys["storage_key"])
        creds = seen["as_device"]["store"]["result"]
        self.assertEqual({k: creds[k] for k in ("ak", "sk", "token")}, keys["store"])
        self.assertEqual(seen["device_store_put"], 200)
        err = read(os.path.join(d, "double.err"))
        self.assertEqual(err.count("store: PUT /detect/intruder.jpg refused (403"), 1, err)

        # The next token is in the file, and the cloud takes it; the used one is gone.
        nxt = self.file_token(d)
        self.assertNotEqual(nxt, token)
        self.assertIs(probe.region_lookup(info["https_port"], UUID, AUTH_KEY, nxt)["success"], True)
        live = control.Client(info).get("/state")["tokens"]
        self.assertIn(nxt[2:10], live)
        self.assertNotIn(token[2:10], live)
        self.assertNotIn(token, err)
        self.assertNotIn(nxt, err)

    def test_a_wrong_key_or_an_unknown_device_leaves_the_owners_token(self):
        """Region discovery and activation carrying the owner's live token, signed with another key or
        for a device the double does not know, are refused and use nothing up: the owner's device
        activates with that token afterwards."""
        d = self.folder()
        token = binding_tokens.make()
        _, info = self.start(d, token=token)
        port = info["https_port"]
        other_key = control.random_text(32)
        cases = [("wrong auth key", UUID, other_key),
                 ("unknown device, the gateway's key", "vexo" + secrets.token_hex(8), AUTH_KEY),
                 ("unknown device, a key of its own", "vexo" + secrets.token_hex(8), other_key)]
        for what, uuid, key in cases:
            for step in (probe.region_lookup, probe.activate):
                with self.subTest(what, step=step.__name__):
                    r = step(port, uuid, key, token)
                    self.assertIs(r["success"], False, r)
                    self.assertNotIn("secKey", json.dumps(r))
        self.assertEqual(self.file_token(d), token)
        self.assertIn(token[2:10], control.Client(info).get("/state")["tokens"])
        self.assertIs(probe.activate(port, UUID, AUTH_KEY, token)["success"], True)

    def test_token_create_hands_out_a_token_of_the_book(self):
        """An activated device asks for a binding token for another device: one made at random each
        time, in the asker's region, good for one activation and for the book's lifetime."""
        d = self.folder()
        second = ("vexo" + secrets.token_hex(8), control.random_text(32))
        owner_saves.write_private(os.path.join(d, "devices"), "%s\n%s:%s\n" % (fixture.DEVICE, *second))
        p, info = self.start(d, token=binding_tokens.make("EU"))
        dev = probe.activate(info["https_port"], UUID, AUTH_KEY, self.file_token(d))["result"]
        ident, key = {"devId": dev["devId"]}, dev["secKey"]

        def create(port):
            r = probe.call(port, "vexo.device.token.create", "1.0", key, ident)
            self.assertIs(r["success"], True, r)
            self.assertRegex(r["result"]["token"], r"^[A-Za-z0-9]{12}$")
            return r["result"]["token"]
        port = info["https_port"]
        a, b = create(port), create(port)
        self.assertNotEqual(a, b)
        self.assertEqual({k: v for k, v in control.Client(info).get("/state")["tokens"].items() if k in (a[:8], b[:8])},
                         {a[:8]: "EU", b[:8]: "EU"})
        self.assertIs(probe.region_lookup(port, *second, "EU" + a)["success"], True)
        self.assertIs(probe.activate(port, *second, "EU" + a)["success"], True)
        self.assertIs(probe.activate(port, *second, "EU" + a)["success"], False)
        self.stop(p)

        # Run out: a double whose tokens last half a second (the asker is still activated, from the
        # double's state).
        p, info = self.start(d, "--token-lifetime", "0.5")
        c = create(info["https_port"])
        time.sleep(1)
        self.assertIs(probe.region_lookup(info["https_port"], *second, "EU" + c)["success"], False)
        self.assertIs(probe.activate(info["https_port"], *second, "EU" + c)["success"], False)
        self.stop(p)

    def test_tokens_run_out_and_the_file_gets_the_next(self):
        # A token file last written two hours ago: its token has run out when the double starts.
        d = self.folder()
        old = binding_tokens.make()
        owner_saves.write_private(os.path.join(d, "tokens"), old + "\n")
        then = time.time() - 7200
        os.utime(os.path.join(d, "tokens"), (then, then))
        p, info = self.start(d)
        port = info["https_port"]
        nxt = self.file_token(d)
        self.assertNotEqual(nxt, old)
        self.assertIs(probe.region_lookup(port, UUID, AUTH_KEY, old)["success"], False)
        self.assertIs(probe.activate(port, UUID, AUTH_KEY, old)["success"], False)
        self.assertIs(probe.activate(port, UUID, AUTH_KEY, nxt)["success"], True)
        self.assertIs(probe.activate(port, UUID, AUTH_KEY, nxt)["success"], False)
        self.assertNotEqual(self.file_token(d), nxt)
        # A token a test adds through the control port follows the same rule.
        control.Client(info).post("/token", {"token": "ctl12345", "region": "AY"})
        self.assertIs(probe.activate(port, UUID, AUTH_KEY, "AYctl12345wxyz")["success"], True)
        self.assertIs(probe.activate(port, UUID, AUTH_KEY, "AYctl12345wxyz")["success"], False)
        self.stop(p)

        # One that runs out while the double runs and nobody asks: the file gets the next one.
        before = self.file_token(d)
        p, info = self.start(d, "--token-lifetime", "1")
        self.assertTrue(fixture.wait_for(lambda: read(os.path.join(d, "tokens")).strip() != before, 60))
        self.file_token(d)
        self.assertIs(probe.region_lookup(info["https_port"], UUID, AUTH_KEY, before)["success"], False)
        self.assertIn("double: a new binding token in %s\n" % os.path.join(d, "tokens"),
                      read(os.path.join(d, "double.err")))
        self.stop(p)

    def test_a_token_file_that_could_not_be_written_gets_the_next_token_later(self):
        # The next token is taken in at once; its file, unwritable for a while (here a folder stands
        # in its place), gets it as soon as it can be written.
        d = self.folder()
        path = os.path.join(d, "tokens")
        first = binding_tokens.make()
        owner_saves.write_private(path, first + "\n")
        book = binding_tokens.Book()
        book.load_file(path, [first])
        os.remove(path)
        os.makedirs(os.path.join(path, "in-the-way"))
        self.assertTrue(book.use(first[2:10]))
        live = list(book.view())
        self.assertEqual(len(live), 1)
        book.watch(period=0.05)
        shutil.rmtree(path)
        self.assertTrue(fixture.wait_for(lambda: os.path.isfile(path), 10))
        self.assertEqual(read(path).strip()[2:10], live[0])

    def test_keys_are_the_folders_and_outlive_a_restart(self):
        got = {}
        for name in ("a", "b"):
            d = self.folder()
            p, info = self.start(d, "--no-plugins", token=binding_tokens.make())
            path = os.path.join(d, "cloud", "cloud_keys.json")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            keys = json.loads(read(path))
            dev = probe.activate(info["https_port"], UUID, AUTH_KEY, self.file_token(d))["result"]
            ident, key = {"devId": dev["devId"]}, dev["secKey"]

            def handed(port):
                s = probe.storage(port, ident, key)
                media = probe.call(port, "vexo.device.ipc.media.storage.notify.upload.start", "1.0", key, ident,
                                   {"startTime": 1, "payloadInfo": "{}", "mtu": 10, "enKeyMd5": "0000"})
                return {"storage_key": s["secret"]["result"]["encryptKey"],
                        "media_key": media["result"]["encryptKey"],
                        "store": {k: s["store"]["result"][k] for k in ("ak", "sk", "token")}}
            self.assertEqual(handed(info["https_port"]), keys)
            self.assertNotEqual(keys["store"], probe.OLD_STORE)
            self.stop(p)
            p, info = self.start(d, "--no-plugins")
            self.assertEqual(json.loads(read(path)), keys)
            self.assertEqual(handed(info["https_port"]), keys)
            self.stop(p)
            got[name] = keys
        for k in ("storage_key", "media_key", "store"):
            self.assertNotEqual(got["a"][k], got["b"][k], k)


if __name__ == "__main__":
    unittest.main()
