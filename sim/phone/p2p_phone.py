#!/usr/bin/python3
"""The phone app's own sessions with the door (P2P mode):

  scripts/phone live [--secs S] [--out door.h264] [--audio door.pcm] [--sub]   watch (and hear) the door
  scripts/phone talk tone.wav [--secs S]                  talk back through the door
  scripts/phone playback [--date D] [--secs S] [--out pb.h264]   play the first recording of a day
  scripts/phone download [--date D] [--out dl.h264]       download it (D: YYYY-MM-DD, today by default)

Against scripts/run the device, its local key, the P2P password (as the phone app gets it from the
cloud) and the broker come from the cloud double; --dev, --local-key, --p2p-password and
--mqtt-port name them otherwise (the key and the password also from a file, --local-key-file and
--p2p-password-file, or from standard input, --local-key-stdin or --p2p-password-stdin: a word of
the command line shows in anyone's ps); --lan HOST[:PORT] signals over the gateway's LAN control
connection instead of the cloud. The last line printed is a JSON summary.
"""
import asyncio
import datetime
import json
import os
import signal
import sys
import time
import warnings
import wave

with warnings.catch_warnings():
    # audioop is deprecated from Python 3.11 on, but it is what this Python ships for G.711 and
    # resampling; its warning only cluttered every live, talk and playback run.
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cloud_link  # noqa: E402
import p2p_link  # noqa: E402
import p2p_transfer as wire  # noqa: E402
import phone_cli  # noqa: E402
import rtc_signal  # noqa: E402
import run_lab  # noqa: E402
import stun_echo  # noqa: E402

CMD_RECORDS, CMD_LIVE, CMD_PLAYBACK, CMD_TALK, CMD_DOWNLOAD = 3, 6, 7, 8, 11
LIVE_MAIN, LIVE_SUB = 4, 2
ACCEPTED, REFUSED = 3, 2


def run_defaults(args):
    """Fills what is missing from the double of scripts/run (GW_RUN_STATE, build/run/double): the
    device and its keys, and for a recording's day and times the device's zone."""
    handed = run_lab.handed()
    for name, value in handed.items():  # inside scripts/run's lab: what was resolved outside
        setattr(args, name, value)
    if not handed:
        phone_cli.device_secrets_of(args)  # read once, before the lab: standard input is read there
    wants_zone = getattr(args, "zone_offset", 0) is None and getattr(args, "cmd", "") in ("playback", "download")
    given = args.dev and args.local_key and args.p2p_password and args.mqtt_port
    if given and not wants_zone:
        return
    state = phone_cli.run_state()
    try:
        info = cloud_link.double_info(state)
        known = cloud_link.double_call(info, "/state", timeout=10)
    except phone_cli.Failure:
        if given:
            return  # no zone from the double: the host's
        raise
    except (OSError, ValueError, KeyError) as e:
        if given:
            return  # no zone from the double: the host's
        why = phone_cli.explain(e) if isinstance(e, OSError) else "no cloud double in %s: %s" % (
            state, phone_cli.START_RUN)
        raise phone_cli.Failure("%s, or give --dev, --local-key, --p2p-password and --mqtt-port" % why)
    if wants_zone and known.get("zone_offset") is not None:
        args.zone_offset = int(known["zone_offset"])
    if given:
        return
    devices = known.get("activated", {})
    if not devices:
        raise phone_cli.Failure("the gateway is not activated yet (see scripts/run's hint)")
    args.dev = args.dev or list(devices)[-1]
    d = devices.get(args.dev, {})
    args.local_key = args.local_key or d.get("localKey")
    args.p2p_password = args.p2p_password or d.get("p2pPassword")
    args.mqtt_port = args.mqtt_port or info["mqtt_port"]
    args.mqtt_password = getattr(args, "mqtt_password", None) or cloud_link.broker_password(info)
    if not args.p2p_password:
        raise phone_cli.Failure("the gateway has not reported its P2P password to the double yet: try again "
                                "once it is online")
    # Inside the lab the double's control port is out of reach: the zone goes along with the keys.
    keys = ("dev", "local_key", "p2p_password", "mqtt_port", "mqtt_password") + (
        ("zone_offset",) if getattr(args, "zone_offset", None) is not None else ())
    run_lab.enter({k: getattr(args, k) for k in keys})


class Interrupted(Exception):
    """Ctrl-C (or SIGTERM) before the session was open."""


class Stop:
    """The first Ctrl-C, SIGTERM or SIGHUP (the terminal closed) asks the command to end: it stops
    what it does, keeps what it received, and closes the session with the door. A second one ends
    the program at once."""

    def __init__(self):
        self.asked = False
        self.lab_gone = False  # the SIGTERM came from scripts/run's lab going away
        self.event = None

    def install(self):
        self.event = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in phone_cli.stop_signals():
            loop.add_signal_handler(sig, self._ask, sig)

    def _ask(self, sig):
        phone_cli.terminal_closed()
        if self.asked:
            os._exit(1 if self.lab_gone else 130)
        self.asked = True
        self.lab_gone = sig == signal.SIGTERM and run_lab.went_away()
        self.event.set()

    def status(self, rc):
        """The exit status once the command ended: 130 when asked to stop; a lab that went away
        is a lost peer, said in one line."""
        if self.lab_gone:
            raise phone_cli.Failure(run_lab.GONE)
        return 130 if self.asked else rc

    async def pause(self, secs):
        """Sleeps secs, or less when asked to stop."""
        try:
            await asyncio.wait_for(self.event.wait(), secs)
        except asyncio.TimeoutError:
            pass

    async def unless_asked(self, coro):
        """Runs coro, cancelled when asked to stop (then Interrupted)."""
        task = asyncio.ensure_future(coro)
        stop = asyncio.ensure_future(self.event.wait())
        await asyncio.wait({task, stop}, return_when=asyncio.FIRST_COMPLETED)
        stop.cancel()
        if not task.done():
            task.cancel()
            try:
                await task
            except (asyncio.CancelledError, Exception):  # noqa: BLE001 - it is being given up
                pass
            raise Interrupted()
        return task.result()


STOP = Stop()


class Refused(ConnectionError):
    def __init__(self, closed):
        super().__init__(rtc_signal.closed_text(closed, True))
        self.closed = closed


class Session:
    """A logged-in session: commands on channel 0 with their answers."""

    def __init__(self, args):
        self.args = args
        if args.lan:
            # Signaling over the LAN control connection instead of the cloud.
            import lan_client
            host, port = phone_cli.split_host_port(args.lan, phone_cli.env_port("GW_LAN_TCP_PORT", 6668))
            self.transport = lan_client.LanSignaling(host, port, args.local_key, args.dev)
        else:
            self.transport = rtc_signal.MqttTransport(args.mqtt_port, args.dev, args.local_key,
                                                      rtc_signal.broker_password(args))
        self.link = p2p_link.P2pLink(self.transport, args.dev, args.me, args.stun)
        self.req = int(time.time()) & 0xFFFF
        self.answers = []
        self.parsed = 0

    async def open(self):
        await STOP.unless_asked(self.link.open(self.args.timeout))
        self.link.send(0, wire.login(self.args.p2p_password, self.args.local_key))

    async def command(self, cmd, words=(), op=0, wait=None, answers=1):
        """Sends one request; its answers (header, words), up to `answers` of them, within wait
        seconds (--timeout by default: a loaded door answers late, not never)."""
        wait = self.args.timeout if wait is None else wait
        self.req += 1
        req = self.req
        self.link.send(0, wire.command(cmd, op, words, req))
        got = []
        end = time.monotonic() + wait
        while time.monotonic() < end and len(got) < answers:
            self._collect()
            got += [a for a in self.answers if a[0]["reqId"] == req and a not in got]
            if self.link.closed is not None:
                raise Refused(self.link.closed)
            await asyncio.sleep(0.01)
        return req, got

    def _collect(self):
        buf = self.link.streams[0]
        while True:
            a = wire.parse_answer(bytes(buf[self.parsed:self.parsed + 20 + 65536]))
            if not a:
                return
            head, words, used = a
            self.parsed += used
            self.answers.append((head, words))

    async def close(self):
        try:
            await asyncio.wait_for(self.link.close(), 5)
        except asyncio.TimeoutError:
            pass
        if hasattr(self.transport, "close"):
            self.transport.close()


def summary(sess, **kw):
    t = sess.link.times
    rel = lambda k: round((t[k] - t["offer"]) * 1000, 1) if k in t and "offer" in t else None
    offer = getattr(sess.link, "offer", None)
    kw.update(offers=offer.sent if offer else 0, answer_ms=rel("answer"), connected_ms=rel("connected"),
              first_media_ms=rel("first_media"),
              first_frame_ms=rel("first_frame"), closed=sess.link.closed, bad_datagrams=sess.link.bad_datagrams,
              mono=dict(t))
    print(json.dumps(kw), flush=True)


# The audio's payload types as ffmpeg names their raw formats (8 kHz mono).
AUDIO_FORMATS = {99: "s16le", 0: "mulaw", 8: "alaw", 97: "adts"}


def audio_format(d):
    """How the saved audio is to be read: one format, or None when nothing (or a mix) came."""
    kinds = {AUDIO_FORMATS.get(pt, "pt%d" % pt) for pt in d.payload_types}
    return kinds.pop() if len(kinds) == 1 else None


def media(stream):
    """(Depacketizer, first I-frame header or None) of a channel's bytes."""
    r = wire.ChannelReader(stream)
    r.read()
    return r.d, r.first_i


class FirstPicture:
    """Stamps the first complete video frame received ("first_complete") and the first picture
    decoded from it ("first_frame"), as the bytes arrive. The decoder is made beforehand, as a
    phone's is ready before it asks for video."""

    def __init__(self, link):
        import av
        import av.logging
        av.logging.set_level(av.logging.FATAL)  # tries on a stream still arriving print "no frame!"
        self.av, self.link = av, link
        self.codec = self._decoder()
        self.reader = wire.ChannelReader(link.streams[1])

    def _decoder(self):
        c = self.av.CodecContext.create("h264", "r")
        c.thread_count = 1
        c.open()
        return c

    def __call__(self, ch):
        if ch != 1 or "first_frame" in self.link.times:
            return
        self.reader.read()
        if not self.reader.d.frames:
            return
        self.link.times.setdefault("first_complete", time.monotonic())
        try:
            pictures = self.codec.decode(self.av.Packet(bytes(self.reader.d.out)))
        except self.av.AVError:
            pictures = []
        if pictures:
            self.link.times["first_frame"] = time.monotonic()
        else:
            self.codec = self._decoder()  # the next try decodes the stream from its start again


def enough(args, video, audio):
    """Whether a live view with --frames or --audio-bytes has what it waits for."""
    return video.d.frames >= (args.frames or 0) and (not args.audio or len(audio.d.out) >= (args.audio_bytes or 0))


async def cmd_live(args):
    s = Session(args)
    if not args.count_only:
        s.link.on_data = FirstPicture(s.link)
    video, audio = wire.ChannelReader(s.link.streams[1]), wire.ChannelReader(s.link.streams[2])
    try:
        await s.open()
        s.link.times["login"] = time.monotonic()
        _, ack = await s.command(CMD_LIVE, (LIVE_SUB if args.sub else LIVE_MAIN, 0))
        s.link.times["live_ack"] = time.monotonic()
        if not ack:
            raise ConnectionError("no answer to the live start (login refused?)")
        if args.audio:
            await s.command(CMD_LIVE, (0, 4))
        if args.frames or args.audio_bytes:
            # What came is taken as it comes: until it is enough, or for --secs at the most.
            end = time.monotonic() + args.secs
            while not STOP.asked and time.monotonic() < end:
                video.read()
                audio.read()
                if enough(args, video, audio):
                    break
                await STOP.pause(0.1)
        else:
            await STOP.pause(args.secs)
        await s.command(CMD_LIVE, (0, 3), wait=0.5)
        video.read()
        audio.read()
        # A view without a single picture saves nothing: what the look held for it goes again.
        if video.d.frames and args.out:
            phone_cli.save_output(args.out, video.d.out, "the video")
        if video.d.frames and args.audio:
            phone_cli.save_output(args.audio, audio.d.out, "the sound")
        first_i = video.first_i
        summary(s, frames=video.d.frames, video_bytes=len(video.d.out), audio_bytes=len(audio.d.out),
                audio_format=audio_format(audio.d), size=[first_i["a"], first_i["b"]] if first_i else None,
                video_seq_holes=video.hole_count, video_holes=video.holes, video_pts_back=video.pts_back,
                audio_pts_back=audio.pts_back, enough=enough(args, video, audio))
        if not video.d.frames and not STOP.asked:
            raise phone_cli.Failure("the door sent no picture in %g s after it took the live start%s" % (
                args.secs, ": nothing was saved" if args.out or args.audio else ""))
    finally:
        await s.close()


def ulaw_of_wav(path):
    with wave.open(path) as w:
        pcm = w.readframes(w.getnframes())
        if w.getnchannels() == 2:
            pcm = audioop.tomono(pcm, w.getsampwidth(), 0.5, 0.5)
        if w.getsampwidth() != 2:
            pcm = audioop.lin2lin(pcm, w.getsampwidth(), 2)
        if w.getframerate() != 8000:
            pcm, _ = audioop.ratecv(pcm, 2, 1, w.getframerate(), 8000, None)
    return audioop.lin2ulaw(pcm, 2)


def talk_sound(args):
    """The WAV file talk sends, as G.711: read before anything is asked or sent; Failure (2) for
    one that cannot be read, or is not a WAV file."""
    try:
        return ulaw_of_wav(args.wav)
    except OSError as e:
        raise phone_cli.Failure("%s: %s" % (args.wav, (e.strerror or str(e)).lower()), 2)
    except (wave.Error, EOFError) as e:
        raise phone_cli.Failure("%s is not a WAV file this phone reads (%s)" % (args.wav, e), 2)


async def cmd_talk(args):
    ulaw = args.ulaw
    s = Session(args)
    try:
        await s.open()
        req, got = await s.command(CMD_TALK, (0, 0), answers=2)
        verdict = [w[1] for h, w in got if len(w) >= 2 and w[1] in (ACCEPTED, REFUSED)]
        if verdict != [ACCEPTED]:
            summary(s, talk="refused" if REFUSED in verdict else "no answer", sent=0)
            return 1
        sent, start = 0, time.monotonic()
        end = start + (args.secs or len(ulaw) / 8000.0)
        late = []  # [ms into the talk, ms behind its 20 ms slot] of frames sent over 40 ms late
        while time.monotonic() < end and not STOP.asked:
            behind = (time.monotonic() - start - sent * 0.02) * 1000
            if behind > 40:
                late.append([sent * 20, round(behind)])
            at = (sent * 160) % max(1, len(ulaw) - 160)
            s.link.send(2, wire.speaker_frame(req, ulaw[at:at + 160], int((time.monotonic() - start) * 1000)))
            sent += 1
            await asyncio.sleep(max(0, start + sent * 0.02 - time.monotonic()))
        if args.hold:
            await STOP.pause(args.hold)
        await s.command(CMD_TALK, (0, 1), wait=0.5)
        summary(s, talk="accepted", sent=sent, sent_late=late[:20], sent_late_count=len(late))
    finally:
        await s.close()
    return 0


def device_now(args):
    """Now on the device's local wall clock (its zone from the double), as a naive datetime."""
    if args.zone_offset is None:
        return datetime.datetime.now()
    return datetime.datetime.utcfromtimestamp(time.time() + args.zone_offset)


def day_words(args):
    """The day asked for: a date of the device's own calendar (its recordings are kept by its local
    day), today on the device's clock by default."""
    d = args.date or device_now(args).date()
    return d.year, d.month, d.day


def local_text(args, utc):
    """A listed time (UTC seconds) as the device's local wall time, as its picture stamp shows it."""
    off = args.zone_offset if args.zone_offset is not None else \
        int(datetime.datetime.now().astimezone().utcoffset().total_seconds())
    return datetime.datetime.utcfromtimestamp(utc + off).strftime("%Y-%m-%d %H:%M:%S")


async def listing(s, args):
    """The month's days with recordings (a bit per day) and the day's recordings [type, start, end],
    as the phone app asks for them before it plays or downloads one."""
    y, m, d = day_words(args)
    _, got = await s.command(CMD_RECORDS, (0, y, m), op=0)
    month = got[0][1][3] if got and len(got[0][1]) >= 4 else None
    _, got = await s.command(CMD_RECORDS, (0, y, m, d), op=1)
    words = got[0][1] if got else []
    count = words[4] if len(words) >= 5 else 0
    events = [list(words[5 + 3 * i:8 + 3 * i]) for i in range(count) if len(words) >= 8 + 3 * i]
    return month, events


async def cmd_playback(args):
    s = Session(args)
    try:
        await s.open()
        month, events = await listing(s, args)
        if not events:
            summary(s, playback="no recording", month=month, day="%04d-%02d-%02d" % day_words(args))
            return 1
        ev = events[0][1:]
        await s.command(CMD_PLAYBACK, (0, 0, ev[0], ev[1], ev[0]))
        await STOP.pause(args.secs)
        s._collect()
        notices = [w for h, w in s.answers if h["cmd"] == CMD_PLAYBACK and h["op"] in (3, 6) or
                   (len(w) == 2 and w[1] == 3)]
        video, _ = media(s.link.streams[1])
        if args.out:
            phone_cli.save_output(args.out, video.out, "the video")
        summary(s, playback=list(ev), frames=video.frames, video_bytes=len(video.out), notices=notices,
                month=month, events=events, local=[local_text(args, e[1]) for e in events])
    finally:
        await s.close()
    return 0


async def cmd_download(args):
    s = Session(args)
    try:
        await s.open()
        month, events = await listing(s, args)
        if not events:
            summary(s, download="no recording", month=month, day="%04d-%02d-%02d" % day_words(args))
            return 1
        ev = events[0][1:]
        req, got = await s.command(CMD_DOWNLOAD, (0, 0, ev[0], ev[1]))
        end = time.monotonic() + args.secs
        done = False
        while time.monotonic() < end and not done and not STOP.asked:
            s._collect()
            done = any(h["cmd"] == CMD_DOWNLOAD and h["op"] == 1 for h, _ in s.answers)
            await asyncio.sleep(0.05)
        out, off, frames = bytearray(), 0, 0
        data = bytes(s.link.streams[3])
        while True:
            rec = wire.parse_download(data[off:])
            if not rec:
                break
            ftype, size, ts, pts, rid, payload, used = rec
            off += used
            frames += 1
            if ftype in (0, 1):  # video frames
                out += payload
        if args.out:
            phone_cli.save_output(args.out, bytes(out), "the video")
        summary(s, download=list(ev), done=done, frames=frames, video_bytes=len(out), month=month,
                events=events, local=[local_text(args, e[1]) for e in events])
    finally:
        await s.close()
    return 0


# What the options that save say of their file.
SAVED = (", the owner's alone (0600); a file or link of another user's there, or a socket, is refused, and a "
         "device or fifo of the owner's or root's is written into (/dev/null discards)")


def main():
    ap = phone_cli.Parser(prog="scripts/phone", description=__doc__)
    common = phone_cli.Parser(add_help=False)
    common.add_argument("--dev", help="device id (the double's activated device by default)")
    common.add_argument("--me", default="phone-app", help="this phone's id in the signaling (phone-app)")
    phone_cli.add_device_secrets(common)
    common.add_argument("--mqtt-port", type=phone_cli.port, help="the double's broker port (from the double by default)")
    common.add_argument("--stun", metavar="IP:PORT", type=phone_cli.ip_port,
                        help="STUN server named in the offer (the phone's own by default)")
    zone = phone_cli.number("a zone offset (whole seconds from -50400 to 50400)", -50400, 50400, integer=True)
    common.add_argument("--zone-offset", type=zone, help="the device's offset from UTC in seconds, for its "
                        "local day and times (the double's zone by default)")
    common.add_argument("--timeout", type=phone_cli.SECONDS, default=10.0,
                        help="seconds from the offer to a connection, and for each answer of the door (10)")
    common.add_argument("--lan", metavar="HOST[:PORT]", type=phone_cli.host_port,
                        help="signal over the gateway's LAN control connection (TCP GW_LAN_TCP_PORT, 6668) instead of MQTT")
    tail = "\n\nThe last line printed is a JSON summary.\n" + phone_cli.DEBUG_HELP
    sub = ap.add_subparsers(dest="cmd", required=True, metavar="live|talk|playback|download")
    lv = sub.add_parser("live", parents=[common], help="watch (and hear) the door", description=(
        "Watches (and hears) the door in the phone app's own session.\n\n"
        "  scripts/phone live --secs 6 --out door.h264 --audio door.pcm" + tail))
    lv.add_argument("--secs", type=phone_cli.SECONDS, default=10.0, help="seconds to watch (10)")
    lv.add_argument("--out", help="the video as Annex-B H.264" + SAVED)
    lv.add_argument("--audio", help="the audio as it comes (8 kHz mono; its format is the summary's "
                    "audio_format: s16le for the gateway's PCM, mulaw or alaw for G.711, adts for AAC)" + SAVED)
    lv.add_argument("--sub", action="store_true", help="the sub stream (640x360)")
    lv.add_argument("--frames", type=phone_cli.COUNT, default=0,
                    help="end once this many pictures came (--secs is then the most it waits)")
    lv.add_argument("--audio-bytes", type=phone_cli.COUNT, default=0,
                    help="with --audio, end once this many bytes of sound came (with --frames: once both did; "
                         "--secs is then the most it waits)")
    lv.add_argument("--count-only", action="store_true",
                    help="decode nothing while watching: frames are only counted (at the end, or as they "
                         "come with --frames)")
    tk = sub.add_parser("talk", parents=[common], help="talk back through the door", description=(
        "Talks back through the door's speaker: a WAV file sent as G.711.\n\n"
        "  scripts/phone talk tone.wav" + tail))
    tk.add_argument("wav", help="a WAV file (any rate, mono or stereo)")
    tk.add_argument("--secs", type=phone_cli.SECONDS_OR_0, default=0,
                    help="seconds to talk (the file's length by default)")
    tk.add_argument("--hold", type=phone_cli.SECONDS_OR_0, default=0, help="seconds to keep the speaker after talking")
    day_help = "the device's day of the recordings, YYYY-MM-DD (today on the device's clock by default)"
    pb = sub.add_parser("playback", parents=[common], help="play the first recording of a day", description=(
        "Plays the first SD-card recording of a day.\n\n"
        "  scripts/phone playback --secs 10 --out pb.h264" + tail))
    pb.add_argument("--date", type=phone_cli.day, help=day_help)
    pb.add_argument("--secs", type=phone_cli.SECONDS, default=10.0, help="seconds to play (10)")
    pb.add_argument("--out", help="the video as Annex-B H.264" + SAVED)
    dl = sub.add_parser("download", parents=[common], help="download the first recording of a day",
                        description=("Downloads the first SD-card recording of a day.\n\n"
                                     "  scripts/phone download --out dl.h264" + tail))
    dl.add_argument("--date", type=phone_cli.day, help=day_help)
    dl.add_argument("--secs", type=phone_cli.SECONDS, default=60.0, help="seconds to wait for the whole file (60)")
    dl.add_argument("--out", help="the video as Annex-B H.264" + SAVED)
    args = ap.parse_args()
    if args.cmd == "live" and args.audio_bytes and not args.audio:
        ap.error("--audio-bytes waits for the sound of --audio: give both")
    fn = {"live": cmd_live, "talk": cmd_talk, "playback": cmd_playback, "download": cmd_download}[args.cmd]
    # Where the door's pictures and sound go is looked at before the session: never through a link
    # of another user's.
    for option in ("out", "audio"):
        if getattr(args, option, None):
            setattr(args, option, phone_cli.output_path(getattr(args, option), "--" + option))

    async def run():
        STOP.install()
        return await fn(args)
    try:
        if args.cmd == "talk":
            args.ulaw = talk_sound(args)
        run_defaults(args)
        args.stun = args.stun or stun_echo.start()
        rc = asyncio.run(run()) or 0
    except KeyboardInterrupt:  # before the session's loop ran
        return 130
    except Interrupted:
        print(json.dumps({"error": "interrupted before the session was open"}), flush=True)
        return STOP.status(130)
    except (ConnectionError, TimeoutError) as e:
        if getattr(e, "errno", None) or getattr(e, "peer", None):
            if STOP.lab_gone:
                return STOP.status(1)
            raise  # the broker or the gateway was not reached: phone_cli's line
        print(json.dumps({"error": str(e), "closed": getattr(e, "closed", None)}), flush=True)
        if not STOP.asked:
            print("scripts/phone %s: %s" % (args.cmd, e), file=sys.stderr, flush=True)
        return STOP.status(1)
    return STOP.status(rc)


if __name__ == "__main__":
    phone_cli.run(main, "scripts/phone " + (sys.argv[1] if len(sys.argv) > 1 else ""))
