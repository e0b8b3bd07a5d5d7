#!/usr/bin/python3
"""The phone's cloud playback, on the cloud double of scripts/run: lists the recorded groups, or
fetches one group's slices with its key, reassembles them (sim/media_slice/cloud_group.py) and
saves the video (H.264 Annex-B, and MP4 when ffmpeg is there) and the audio (raw 8 kHz s16le).

  scripts/phone cloud-record list
  scripts/phone cloud-record fetch [--start T] [--out DIR]     (the newest group by default)

The folders made for --out go again, empty, when nothing was saved (no double, no group).
"""
import base64
import contextlib
import io
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "media_slice"))

import cloud_group  # noqa: E402

sys.path.insert(0, HERE)
import cloud_link  # noqa: E402
import phone_cli  # noqa: E402


def control(cloud_dir, path, body):
    return cloud_link.double_call(cloud_link.double_info(cloud_dir), path, body, timeout=60)


def main(argv):
    p = phone_cli.Parser(prog="scripts/phone cloud-record", description=__doc__ + "\n" + phone_cli.DEBUG_HELP)
    p.add_argument("--cloud", default=phone_cli.run_state(),
                   help="the double's folder, its double.json (GW_RUN_STATE)")
    sub = p.add_subparsers(dest="cmd", required=True, metavar="list|fetch")
    sub.add_parser("list", help="the recorded groups")
    f = sub.add_parser("fetch", help="save one group")
    f.add_argument("--start", type=phone_cli.number("a start time (POSIX seconds, as the list shows)", 0,
                                                    integer=True),
                   help="the group's start (POSIX seconds); the newest by default")
    f.add_argument("--out", default=phone_cli.phone_dir(),
                   help="the folder for the files (GW_RUN_PHONE: build/run/phone, R.run/phone with GW_ROOT=R)")
    a = p.parse_args(argv)
    if a.cmd == "fetch":  # looked at, made when missing and held before the double is asked
        # The folders its look made go again at the end when nothing was saved (no double, no group).
        a.out = phone_cli.output_folder(a.out, "--out")
    groups = control(a.cloud, "/cs/groups", {})["groups"]
    groups = [g for g in groups if g["slices"]]
    if a.cmd == "list":
        for g in groups:
            print(json.dumps({"start": g["start"], "stop": g["stop"], "slices": len(g["slices"])}))
        if not groups:
            # The answer, not a failure: on standard output, as the groups would be.
            print("the double keeps no recorded group yet: an online gateway uploads its first within a minute "
                  "while the cloud's order says \"alltime\" (the double's own; with \"event\", around a cloud "
                  "event)", flush=True)
        return 0
    pick = [g for g in groups if a.start is None or g["start"] == a.start]
    if not pick:
        raise phone_cli.Failure("no group with slices%s: scripts/phone cloud-record list shows them"
                                % ("" if a.start is None else " starts at %d" % a.start), 2 if a.start else 1)
    # The one group's slices, read by the double for this request.
    start = pick[-1]["start"]
    g = [g for g in control(a.cloud, "/cs/groups", {"bodies": True, "start": start})["groups"]
         if g["start"] == start and g["slices"]]
    if not g:
        raise phone_cli.Failure("the group that starts at %d is no longer kept: scripts/phone cloud-record list shows "
                                "those that are" % start)
    g = g[0]
    named = [(s["name"], base64.b64decode(s["b64"])) for s in g["slices"]]
    names = ["cloud_%d.%s" % (g["start"], ext) for ext in ("h264", "pcm", "mp4")]
    vo, ao = io.BytesIO(), io.BytesIO()
    try:
        s = cloud_group.read_group(bytes.fromhex(g["key_hex"]), named, vo, ao)
    except cloud_group.BadSlice as e:
        raise phone_cli.Failure("a slice of the group does not read: %s" % e)
    finally:  # what was read, also of a group cut short
        video = a.out.write(names[0], vo.getvalue())
        audio = a.out.write(names[1], ao.getvalue())
    s.update({"video_file": video, "audio_file": audio})
    if shutil.which("ffmpeg"):
        # At the rate the frames came: the stamps' pace, not the declared 25 a second.
        rate = str(s["video_fps"] or 25)
        # ffmpeg reads and writes through descriptors of the held folder's files (its own
        # /proc/self/fd/N): a new file of the owner's alone, renamed into place as the others are.
        with contextlib.ExitStack() as held:
            try:
                mp4 = held.enter_context(a.out.place(names[2]))
                new = held.enter_context(mp4.new_file(0o600))  # closed: removed unless put in place
                inputs = []
                for name in names[:2]:
                    inputs.append(os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=a.out.fd))
                    held.callback(os.close, inputs[-1])
                given = ["/proc/self/fd/%d" % fd for fd in inputs]
                r = subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "h264", "-r", rate, "-i", given[0], "-f",
                                    "s16le", "-ar", "8000", "-ac", "1", "-i", given[1], "-c:v", "copy", "-c:a", "aac",
                                    "-f", "mp4", new.path], capture_output=True, text=True, umask=0o077,
                                   pass_fds=inputs + [new.fd])
                if r.returncode == 0:
                    s["mp4_file"] = mp4.put(new)
                else:
                    s["mp4_error"] = r.stderr.strip()
            except OSError as e:
                s["mp4_error"] = str(e)
    print(json.dumps(s))
    return 1 if s["problems"] else 0


if __name__ == "__main__":
    phone_cli.run(lambda: main(sys.argv[1:]), "scripts/phone cloud-record")
