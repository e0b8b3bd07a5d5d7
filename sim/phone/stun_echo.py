"""A STUN server of the phone's own on 127.0.0.1: it answers binding requests with the sender's
address. An offer must name a STUN server (the door gathers its host candidates on the socket it
opens for it), and a WebRTC stack that waits for its own server's answer starts at once."""
import socket
import threading

from aioice import stun


def start(host="127.0.0.1"):
    """Starts the server on a free port in a daemon thread; its "ip:port"."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 0))

    def serve():
        while True:
            data, addr = s.recvfrom(2048)
            try:
                req = stun.parse_message(data)
            except ValueError:
                continue
            if req.message_class != stun.Class.REQUEST:
                continue
            resp = stun.Message(message_method=req.message_method, message_class=stun.Class.RESPONSE,
                                transaction_id=req.transaction_id)
            resp.attributes["XOR-MAPPED-ADDRESS"] = addr
            s.sendto(bytes(resp), addr)
    threading.Thread(target=serve, daemon=True).start()
    return "%s:%d" % s.getsockname()
