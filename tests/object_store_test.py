#!/usr/bin/python3
"""The cloud double's object store without its servers (sim/cloud/mqtt/object_store.py): an OSS
append writes the object anew, what it held copied and the piece added, only at its end; of two
appends begun at the same end the first is kept and the second given up; an upload that stops or is
given up leaves no file and takes no room; one replacing an object is counted once. Behind its
server, a device's upload that stops sending within its body is given up once its time is out, and
counted once."""
import hashlib
import os
import shutil
import socket
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))
sys.path.insert(0, os.path.join(TOP, "sim", "cloud", "mqtt"))

import bounded  # noqa: E402
import cloud_probe  # noqa: E402
import object_store  # noqa: E402

KEYS = {"ak": "ak", "sk": "sk", "token": "token"}


class Store(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="gw_object_store_")
        os.chmod(self.dir, 0o700)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.lines = []
        self.store = object_store.Store(KEYS, self.dir, most_bytes=1 << 20, say=self.lines.append)

    def upload(self, path, body, at=None):
        up = self.store.begin(path, len(body), {}, "oss", append_at=at)
        if up is None:
            return None
        for i in range(0, len(body), 1000):
            up.write(body[i:i + 1000])
        return up

    def body(self, path):
        o = self.store.get(path)
        return o and o["body"]

    def left(self):
        """What the store's folder holds besides objects, and the room uploads still take."""
        u = self.store.usage()
        names = [n for n in os.listdir(self.store.where) if not n.endswith(object_store.SUFFIX)]
        return names, u["uploads"], u["reserved"]

    def test_an_append_copies_the_object_and_adds_its_piece_only_at_its_end(self):
        a, b = os.urandom(3000), os.urandom(2500)
        for at, body, kept, whole in ((5, a, None, None),  # nothing there: it ends at 0
                                      (0, a, True, a),
                                      (0, b, None, a), (2999, b, None, a), (3001, b, None, a),
                                      (3000, b, True, a + b)):
            up = self.upload("/media/clip.bin", body, at)
            self.assertEqual(up.commit() if up else None, kept, at)
            self.assertEqual(self.body("/media/clip.bin"), whole, at)
        (path, length, _, sha), = self.store.listing()
        self.assertEqual((length, sha), (5500, hashlib.sha256(a + b).hexdigest()))
        self.assertEqual(self.left(), ([], 0, 0))

    def test_of_two_appends_at_one_end_the_first_is_kept_and_the_second_given_up(self):
        self.assertTrue(self.upload("/log/x", b"start", 0).commit())
        first, second = self.upload("/log/x", b" first", 5), self.upload("/log/x", b" second", 5)
        self.assertTrue(first.commit())
        self.assertFalse(second.commit())
        self.assertEqual(self.body("/log/x"), b"start first")
        self.assertEqual(self.left(), ([], 0, 0))

    def test_an_upload_given_up_or_replaced_leaves_no_file_and_no_room_taken(self):
        for write in (b"short", b"much too long"):
            up = self.store.begin("/detect/a.jpeg", 8, {}, "s3")
            with self.assertRaises(object_store.DiskError):
                up.write(write)
                up.commit()
            up.abort()
            self.assertEqual(self.left(), ([], 0, 0))
        small, large = os.urandom(300 << 10), os.urandom(400 << 10)
        for body in (small, large):  # the two fit the 1 MiB together
            self.assertTrue(self.upload("/detect/a.jpeg", body).commit())
        u = self.store.usage()
        self.assertEqual((u["objects"], u["dropped"], self.body("/detect/a.jpeg")), (1, 0, large))
        self.assertEqual(u["bytes"], sum(os.path.getsize(os.path.join(self.store.where, n))
                                         for n in os.listdir(self.store.where)))


class Counted(bounded.Said):
    """The kinds of refusal a server counts, in order."""

    def __init__(self):
        super().__init__(write=lambda line: None)
        self.counted = []

    def count(self, name, kind, reason, first=None):
        self.counted.append(kind)
        super().count(name, kind, reason, first)


class StoreServer(unittest.TestCase):
    def test_an_upload_that_stops_sending_is_given_up_and_counted_once(self):
        folder = tempfile.mkdtemp(prefix="gw_object_store_")
        self.addCleanup(shutil.rmtree, folder, True)
        store = object_store.Store(KEYS, folder, say=lambda line: None)
        srv = object_store.start(store)
        self.addCleanup(srv.server_close)
        self.addCleanup(srv.shutdown)
        srv.said, srv.head_timeout = Counted(), 0.5  # before its first connection
        path = "/detect/a.jpeg"
        head = "PUT %s HTTP/1.1\r\n" % path + "".join(
            "%s: %s\r\n" % kv for kv in cloud_probe.s3_headers(path, KEYS["ak"], KEYS["sk"], KEYS["token"]).items())
        with socket.create_connection(("127.0.0.1", srv.server_address[1]), 60) as s:
            s.sendall((head + "Content-Length: 1000\r\n\r\n").encode() + b"a part")
            self.assertEqual(s.recv(100), b"")  # closed unanswered once the body's time ran out
        self.assertEqual(srv.said.counted, ["timeout"])
        u = store.usage()
        self.assertEqual((u["objects"], u["uploads"], u["reserved"], os.listdir(store.where)), (0, 0, 0, []))


if __name__ == "__main__":
    unittest.main(verbosity=2)
