"""The keys the double's cloud hands only to an activated device, through its signed API: the
storage key of pictures ("vexo.device.ipc.storage.secret.get"), the media key of cloud recordings
(the upload start notice) and the object store's credentials ("ak", "sk", "token").

Made at random for a folder that has none and kept there over restarts of its double, like its CA:
<dir>/cloud_keys.json, of the owner's alone (0600, created so). The owner's tools read them there;
a file of another owner or of a wider mode, or a link, is not trusted: new keys replace it, saying so.
"""
import json
import os
import string
import sys

import control

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "files"))
import owner_saves  # noqa: E402

FILE = "cloud_keys.json"


def path_in(folder):
    return os.path.join(folder, FILE)


def _well_formed(keys):
    store = keys.get("store") if isinstance(keys, dict) else None
    return isinstance(store, dict) and \
        all(isinstance(keys.get(k), str) and len(keys[k]) == 16 for k in ("storage_key", "media_key")) and \
        all(isinstance(store.get(k), str) and store[k] for k in ("ak", "sk", "token"))


def read(folder, say=None):
    """The keys kept in a folder; OSError when they cannot be read, ValueError when the file is not
    the owner's alone (`say`, a function of one line, is told why) or holds something else."""
    f = owner_saves.open_kept(path_in(folder), say, "new keys")
    if f is None:
        if os.path.lexists(path_in(folder)):
            raise ValueError("%s is not the owner's alone" % path_in(folder))
        raise FileNotFoundError(path_in(folder))
    with f:
        keys = json.loads(f.read())
    if not _well_formed(keys):
        raise ValueError("%s holds no keys" % path_in(folder))
    return keys


def load(folder, say=None):
    """The folder's keys: those kept there, else new ones written there (saying why, for a file that
    was there but is not the owner's alone)."""
    try:
        return read(folder, say)
    except (OSError, ValueError):
        pass
    text = control.random_text
    keys = {"storage_key": text(16), "media_key": text(16),
            "store": {"ak": "AK" + text(18, string.ascii_uppercase + string.digits), "sk": text(40),
                      "token": text(64)}}
    owner_saves.write_private(path_in(folder), json.dumps(keys))
    return keys
