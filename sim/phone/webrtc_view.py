"""A WebRTC viewer of the door, as the phone's web viewer opens one: it sends the offer with
"mode":"webrtc", the authorisation proof and a stun: token, takes the device's answer and
candidates, decodes the live video, and can talk back with a tone sent as PCMU.

It uses aiortc for everything below signaling (ICE, DTLS-SRTP, RTP, H.264): nothing of the
device's own code. One m-line per session by default: video to watch, or audio send-and-receive to
talk. With --av the session carries both on one bundled transport (aiortc gives each m-line its own
ICE credentials and the device keeps one set: the offer names the first m-line's for all), so the
door's audio can be laid beside its picture.

Events go to standard output as JSON lines {"event": ...}; with --lines the signaling shares
that output ({"to_device": msg}) and device messages are read from standard input."""
import asyncio
import fcntl
import fractions
import io
import json
import os
import re
import socket
import struct
import sys
import time
import wave

import numpy as np
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError, MediaStreamTrack
from aiortc.sdp import candidate_from_sdp
import av

import phone_cli
import rtc_signal


def emit(event, **kw):
    kw["event"] = event
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


class Tone(MediaStreamTrack):
    """A sine tone in 20 ms frames of 8 kHz mono, paced in real time."""
    kind = "audio"

    def __init__(self, hz, rate=8000):
        super().__init__()
        self.hz, self.rate, self.n, self.start = hz, rate, 0, None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        wait = self.start + self.n * 0.02 - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        count = self.rate // 50
        t = (np.arange(count) + self.n * count) / self.rate
        pcm = (0.5 * 32767 * np.sin(2 * np.pi * self.hz * t)).astype(np.int16)
        frame = av.AudioFrame.from_ndarray(pcm.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = self.rate
        frame.pts = self.n * count
        frame.time_base = fractions.Fraction(1, self.rate)
        self.n += 1
        return frame


async def watch_video(track, state):
    while True:
        try:
            frame = await track.recv()
        except MediaStreamError:
            return
        if not state["frames"]:
            state["t_first_frame"] = time.monotonic()
        state["frames"] += 1
        state["width"], state["height"] = frame.width, frame.height


async def hear_audio(track, state, wav):
    while True:
        try:
            frame = await track.recv()
        except MediaStreamError:
            return
        state["audio_frames"] += 1
        state["heard_samples"] += frame.samples
        if wav:
            wav.writeframes(frame.to_ndarray().astype("<i2").tobytes())


def decode_any_ptime():
    """aiortc 1.4 decodes G.711 packets of 20 ms only; the door sends a packet per 40 ms capture
    frame, which browsers take: decode a packet of any length."""
    from aiortc.codecs import g711

    def decode(self, encoded_frame):
        pcm = self._convert(encoded_frame.data, g711.SAMPLE_WIDTH)
        frame = av.AudioFrame(format="s16", layout="mono", samples=len(pcm) // g711.SAMPLE_WIDTH)
        frame.planes[0].update(pcm)
        frame.pts = encoded_frame.timestamp
        frame.sample_rate = g711.SAMPLE_RATE
        frame.time_base = g711.TIME_BASE
        return [frame]
    g711.PcmDecoder.decode = decode


# The receive time of the last datagram a socket handed over, as a struct timespec (linux/sockios.h).
SIOCGSTAMPNS = 0x8907
# A socket's receive buffer past net.core.rmem_max, for a privileged caller (asm-generic/socket.h).
SO_RCVBUFFORCE = 33
# Some seconds of the door's media, of which aioice's 256 KiB hold a second or two.
RECEIVE_BUFFER = 8 << 20


def stamp_arrivals(came):
    """Keeps the kernel's receive time of each RTP datagram in came, by SSRC and sequence number: on a
    busy machine this process may read a packet long after it came, and the door's pace is the pace
    its packets came at. Where the kernel gives no time (a relayed path) there is none."""
    from aioice import ice
    made, received = ice.StunProtocol.connection_made, ice.StunProtocol.datagram_received

    def kernel_time(transport):
        sock = transport.get_extra_info("socket")
        return struct.unpack("@ll", fcntl.ioctl(sock.fileno(), SIOCGSTAMPNS, bytes(16)))

    def stamping(self, transport):
        made(self, transport)
        try:
            kernel_time(transport)  # the first asking has the kernel stamp what comes from then on
        except (AttributeError, OSError):
            pass

    def roomy(transport):
        """A viewer that a busy machine keeps from reading for a while finds what came meanwhile,
        rather than the door's sound with holes the door never made (as large as allowed; aioice
        sizes the buffer after the socket is made, so this comes with the first datagram)."""
        for option in (SO_RCVBUFFORCE, socket.SO_RCVBUF):
            try:
                transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, option, RECEIVE_BUFFER)
                return
            except (AttributeError, OSError):
                pass

    def stamped(self, data, addr):
        if not getattr(self, "roomy", False):
            self.roomy = True
            roomy(self.transport)
        if len(data) >= 12 and 128 <= data[0] < 192 and not 192 <= data[1] <= 223:  # RTP, not RTCP
            try:
                sec, nsec = kernel_time(self.transport)
                if len(came) >= 4096:
                    came.clear()  # packets the receiver never took are not kept for ever
                came[int.from_bytes(data[8:12], "big"), int.from_bytes(data[2:4], "big")] = sec + nsec / 1e9
            except (AttributeError, OSError, struct.error):
                pass
        received(self, data, addr)
    ice.StunProtocol.connection_made, ice.StunProtocol.datagram_received = stamping, stamped


def note_audio(state, packet, came):
    """Counts a packet of the door's audio and the sound it carries, and keeps when the first one and
    the one furthest on in the sound (by its RTP timestamp, 8 kHz) came (the kernel's time, None
    without one) and were read."""
    now = time.monotonic()
    state["audio_packets"] = state.get("audio_packets", 0) + 1
    state["audio_samples"] = state.get("audio_samples", 0) + len(packet.payload)
    if "audio_rtp_first" not in state:
        state["audio_rtp_first"], state["audio_rtp_gone"] = packet.timestamp, 0
        state["came_first"], state["t_first_audio"] = came, now
    gone = (packet.timestamp - state["audio_rtp_first"] + 2 ** 31) % 2 ** 32 - 2 ** 31
    if gone >= state["audio_rtp_gone"]:
        state["audio_rtp_gone"], state["came_last"], state["t_last_audio"] = gone, came, now
    state["came_all"] = state.get("came_all", True) and came is not None


def note_picture_end(state, packet):
    """Counts RTP timestamps that end more than one picture (two marked packets of other sequence
    numbers): the jitter buffer takes a timestamp's packets as one picture, and the decoder refuses
    the second picture's slice in it ("Frame num change")."""
    if not packet.marker:
        return
    ends = state.setdefault("picture_ends", {})
    seqs = ends.setdefault(packet.timestamp, set())
    if seqs and packet.sequence_number not in seqs and len(seqs) == 1:
        state["shared_times"] = state.get("shared_times", 0) + 1
    seqs.add(packet.sequence_number)
    if len(ends) > 256:  # a retransmission comes within a few pictures
        del ends[next(iter(ends))]


def stamp_media_path(state):
    """Stamps, inside aiortc's receiver, the first video packet, the first frame its jitter buffer
    hands on (it waits for a packet of the next frame) and the first picture decoded: where the
    time from connection to a first frame goes on this side. Audio packets are counted as they
    arrive, before the jitter buffer holds any back; video packets that end a picture are looked at
    for a timestamp that ends another one too."""
    from aiortc import jitterbuffer
    from aiortc.codecs import h264
    add, decode = jitterbuffer.JitterBuffer.add, h264.H264Decoder.decode
    came = {}
    stamp_arrivals(came)

    def stamped_add(self, packet):
        stamp = came.pop((packet.ssrc, packet.sequence_number), None)
        if self._is_video:
            state.setdefault("t_first_rtp", time.monotonic())
            state.setdefault("first_video_rtp", packet.timestamp)  # the first picture's capture time
            note_picture_end(state, packet)
        else:
            note_audio(state, packet, stamp)
        pli, frame = add(self, packet)
        if self._is_video and frame is not None:
            state.setdefault("t_first_complete", time.monotonic())
        return pli, frame

    def stamped_decode(self, frame):
        pictures = decode(self, frame)
        if pictures:
            state.setdefault("t_first_decoded", time.monotonic())
        return pictures
    jitterbuffer.JitterBuffer.add = stamped_add
    h264.H264Decoder.decode = stamped_decode


def bundle_offer(sdp):
    """The offer with one set of ICE credentials: every m-line names the first one's and carries no
    candidates of its own, so the device's answer bundles them all on the first transport."""
    sections = re.split(r"(?m)^(?=m=)", sdp)
    first = sections[1] if len(sections) > 1 else ""
    creds = re.findall(r"(?m)^a=ice-(?:ufrag|pwd):.*\r?\n", first)
    out = sections[:2]
    for sec in sections[2:]:
        sec = re.sub(r"(?m)^a=(?:ice-ufrag|ice-pwd|candidate|end-of-candidates).*\r?\n", "", sec)
        out.append(sec + "".join(creds))
    return "".join(out)


def audio_figures(state):
    """What the door's audio did on the wire: packets, the sound they carry, how far its RTP
    timestamps went from the first packet to the one furthest on, the time between those two coming
    (audio_clock "kernel": by the kernel's receive times, so that a viewer reading late on a busy
    machine does not count; "viewer": as this process read them), and packets a second over it (as
    many as a second of sound holds when it comes in real time)."""
    n = state.get("audio_packets", 0)
    kernel = n > 0 and state.get("came_all")
    span = (state["came_last"] - state["came_first"] if kernel
            else state.get("t_last_audio", 0) - state.get("t_first_audio", 0))
    return {"audio_packets": n, "audio_ms": round(state.get("audio_samples", 0) / 8.0, 1),
            "audio_rtp_ms": round(state["audio_rtp_gone"] / 8.0, 1) if n else None,
            "audio_span_ms": round(span * 1000, 1) if n else None,
            "audio_clock": "kernel" if kernel else "viewer",
            "audio_pps": round((n - 1) / span, 2) if n > 1 and span > 0 else None}


def view_done(args, state):
    """Whether the view has what it came for: its pictures, and with --av the door's sound asked for
    (--hear-seconds); with --talk, the tone's seconds since the connection, the door's sound asked
    for and, with --av, the pictures too. Pictures and sound count as decoded, so that a viewer
    slowed by a busy machine stays until it has them (within --timeout)."""
    heard = state["heard_samples"] >= args.hear_seconds * 8000
    if not args.talk:
        return state["frames"] >= args.frames and heard
    return ("t_connected" in state and time.monotonic() - state["t_connected"] > args.talk_seconds
            and heard and (not args.av or state["frames"] >= args.frames))


def nominated_pair(ice):
    """Candidate types of the pair the door nominated, as aioice keeps it; None before that."""
    pair = getattr(ice, "_connection", None) and ice._connection._nominated.get(1)
    if not pair:
        return None
    return {"local": pair.local_candidate.type, "remote": pair.remote_candidate.type}


async def run(args, transport):
    # Always an explicit server: left empty, aiortc would pick a public STUN server by itself.
    servers = [RTCIceServer(urls=e["urls"], username=e.get("username"), credential=e.get("credential"))
               for e in rtc_signal.ice_servers(args)]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
    state = {"frames": 0, "audio_frames": 0, "heard_samples": 0, "width": 0, "height": 0}
    wav = sound = None
    if args.audio_out:
        # Kept here and saved as the phone saves its pictures once the view ends (phone_cli.save_output).
        sound = io.BytesIO()
        wav = wave.open(sound, "wb")
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(8000)
    stamp_media_path(state)
    decode_any_ptime()
    tasks = []
    loop = asyncio.get_running_loop()

    def ask_stop():
        # The first Ctrl-C (SIGTERM, SIGHUP) ends the view as its end would (summary, hang-up, the
        # sound saved); a second one at once.
        phone_cli.terminal_closed()
        if state.get("stop"):
            os._exit(130)
        state["stop"] = True
    for sig in phone_cli.stop_signals():
        loop.add_signal_handler(sig, ask_stop)

    @pc.on("track")
    def on_track(track):
        if track.kind == "video":
            tasks.append(asyncio.ensure_future(watch_video(track, state)))
        else:
            tasks.append(asyncio.ensure_future(hear_audio(track, state, wav)))

    @pc.on("connectionstatechange")
    def on_state():
        if pc.connectionState == "connected" and "t_connected" not in state:
            state["t_connected"] = time.monotonic()
        emit("state", value=pc.connectionState)

    if args.av or not args.talk:
        pc.addTransceiver("video", direction="recvonly")
    if args.talk:
        pc.addTransceiver(Tone(args.tone_hz), direction="sendrecv")
    elif args.av:
        pc.addTransceiver("audio", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    sdp = pc.localDescription.sdp
    if args.av:
        sdp = bundle_offer(sdp)
    if args.bad_fingerprint:
        sdp = re.sub(r"(a=fingerprint:sha-256 )[0-9A-Fa-f:]+", lambda m: m.group(1) + ":".join(["00"] * 32), sdp)
    mid = re.search(r"a=mid:(\S+)", sdp).group(1)
    sid = rtc_signal.new_session_id()
    msg = rtc_signal.offer_msg(args, sdp)
    state["t_offer"] = time.monotonic()
    offer = rtc_signal.Offer(transport, rtc_signal.message("offer", args.me, args.dev, sid, msg))
    emit("offer", session=sid, sdp_bytes=len(sdp))
    ice = pc.getTransceivers()[0].receiver.transport.transport
    answered = False
    deadline = state["t_offer"] + args.timeout
    while time.monotonic() < deadline and not state.get("stop"):
        if view_done(args, state):
            break
        if not answered:
            offer.again()
        m = transport.recv(0)
        if not m:
            await asyncio.sleep(0.002)
            continue
        hdr, body = m.get("header", {}), m.get("msg", {})
        if hdr.get("sessionid") not in (None, sid):
            continue  # another viewer's session on the same account
        kind = hdr.get("type")
        if kind == "answer" and not answered:  # a repeated answer is ignored
            answered = True
            state["t_answer"] = time.monotonic()
            emit("answer", sdp_bytes=len(body.get("sdp", "")))
            await pc.setRemoteDescription(RTCSessionDescription(sdp=body["sdp"], type="answer"))
        elif kind == "candidate":
            line = rtc_signal.device_candidate(body.get("candidate", ""))
            if line:
                c = candidate_from_sdp(line)
                c.sdpMid = mid
                await pc.addIceCandidate(c)
            else:
                await ice.addRemoteCandidate(None)
        elif kind == "disconnect":
            state["door_closed"] = body
            emit("disconnect", close_reason=body.get("close_reason"), close_reason_local=body.get("close_reason_local"))
            break
    for t in tasks:
        t.cancel()
    # The sound is saved before the summary: whoever reads "done" finds the file whole, also when
    # it then stops the viewer at once. A failure to save is said once the door is free.
    unsaved = None
    if wav:
        wav.close()
        try:
            phone_cli.save_output(args.audio_out, sound.getvalue(), "the door's sound")
        except phone_cli.Failure as e:
            unsaved = e
    t0 = state["t_offer"]
    rel = lambda k: round((state[k] - t0) * 1000, 1) if k in state else None
    emit("done", pair=nominated_pair(ice), frames=state["frames"], width=state["width"], height=state["height"],
         audio_frames=state["audio_frames"], offers=offer.sent, answer_ms=rel("t_answer"),
         connected_ms=rel("t_connected"),
         first_frame_ms=rel("t_first_frame"), first_audio_ms=rel("t_first_audio"),
         first_video_rtp=state.get("first_video_rtp"), shared_times=state.get("shared_times", 0),
         **audio_figures(state),
         mono={k: state[k] for k in ("t_offer", "t_answer", "t_connected", "t_first_rtp", "t_first_complete",
                                     "t_first_decoded", "t_first_frame", "t_first_audio", "t_last_audio")
               if k in state})
    if "door_closed" not in state and not args.lines:
        # Through the cloud, hang up as the phone's viewer does, so that the door frees the session
        # at once (a test that carries the messages itself ends the session its own way).
        rtc_signal.hang_up(transport, rtc_signal.message("disconnect", args.me, args.dev, sid,
                                                         {"close_reason_local": 0, "close_reason": 0}))
    try:
        await asyncio.wait_for(pc.close(), 5)
    except asyncio.TimeoutError:
        pass
    if unsaved:
        raise unsaved
    if state.get("stop"):
        return 130
    failed = rtc_signal.viewer_failure(state.get("door_closed"), answered, "t_connected" in state, args.timeout,
                                       offer)
    if failed:
        raise phone_cli.Failure(failed)
    return 0


def check_args(args):
    """Failure (2) for options that ask what the view cannot have: a view of the picture alone has
    no m-line for sound, and the door sends it none to wait for or to save."""
    for given, option, does in ((args.hear_seconds, "--hear-seconds", "waits for"),
                                (args.audio_out, "--audio-out", "saves")):
        if given and not (args.av or args.talk):
            raise phone_cli.Failure("%s %s the door's sound, which it sends only to a view that asks for it: add --av "
                                    "(the picture and the sound) or --talk" % (option, does), 2)


def parser(prog=None):
    ap = phone_cli.Parser(prog=prog, description=__doc__ + "\n\n" + phone_cli.DEBUG_HELP)
    rtc_signal.add_viewer_args(ap, "phone-viewer")
    ap.add_argument("--frames", type=phone_cli.number("a frame count (1 or more)", 1, integer=True), default=50,
                    help="frames to decode before stopping (50; with --talk only with --av)")
    ap.add_argument("--timeout", type=phone_cli.SECONDS, default=10.0, help="seconds from the offer (10)")
    ap.add_argument("--talk", action="store_true", help="one audio session: send a tone, hear the door")
    ap.add_argument("--av", action="store_true",
                    help="video and the door's audio in one bundled session (with --talk the tone goes too)")
    ap.add_argument("--audio-out", metavar="WAV", help="save the door's audio (with --av or --talk), decoded, as "
                    "8 kHz WAV, the owner's alone (0600); a file or link of another user's there is refused")
    ap.add_argument("--talk-seconds", type=phone_cli.SECONDS, default=3.0, help="seconds of the tone (3)")
    ap.add_argument("--hear-seconds", type=phone_cli.SECONDS_OR_0, default=0.0,
                    help="with --av or --talk, stay until this much of the door's sound was heard (0)")
    ap.add_argument("--tone-hz", type=phone_cli.number("a tone (more than 0, below 4000 Hz)", 0, 3999, above=True),
                    default=440.0, help="the tone's frequency (440)")
    ap.add_argument("--bad-fingerprint", action="store_true", help="offer a fingerprint that is not ours")
    return ap


def main(prog=None, given=None):
    """given: options' values that scripts/phone resolved (the device's keys among them)."""
    ap = parser(prog)
    ap.set_defaults(**(given or {}))
    args = ap.parse_args()
    check_args(args)
    rtc_signal.check_viewer_args(ap, args)
    if args.audio_out:  # looked at before the offer: never through a link of another user's
        args.audio_out = phone_cli.output_path(args.audio_out, "--audio-out")
    try:
        transport = rtc_signal.open_transport(ap, args)
        return asyncio.run(run(args, transport))
    except KeyboardInterrupt:  # before the view's loop ran
        return 130


if __name__ == "__main__":
    phone_cli.run(main, "webrtc_view.py")
