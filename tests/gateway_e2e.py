"""A gateway binary beside the cloud double, for the system tests written in Python: the double on
free loopback ports, the gateway on a temporary device root, its board's control socket, and
provisioning up to MQTT online."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEVICE = "vexo5a21c7d9e04b3f68:Qm4TzWb7Lr2KxPn9VdHs6GcYf3JuEa8N"
TOKEN = "AYdoorbell1234"
FAULTS = ("AddressSanitizer", "runtime error", "ThreadSanitizer", "double free")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_for(cond, seconds, step=0.05):
    end = time.time() + seconds
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return cond()


class GatewayRun:
    def __init__(self, gateway, prefix):
        self.exe = gateway
        self.top = tempfile.mkdtemp(prefix=prefix)
        self.root = os.path.join(self.top, "root")
        self.cloud = os.path.join(self.top, "cloud")
        os.makedirs(self.root)
        os.makedirs(self.cloud)
        self.log_path = os.path.join(self.top, "gateway.log")
        self.gateway = None
        ports = [free_port() for _ in range(3)]
        self.lan_port = free_port()  # LAN control: never the fixed port another gateway may hold
        self.double = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", self.cloud,
             "--state", os.path.join(self.cloud, "state.json"), "--port", str(ports[0]),
             "--mqtt-port", str(ports[1]), "--mqtts-port", str(ports[2]), "--device", DEVICE,
             "--token", TOKEN],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        info_path = os.path.join(self.cloud, "double.json")
        if not wait_for(lambda: os.path.exists(info_path) and os.path.getsize(info_path), 60):
            self.close()
            raise RuntimeError("the double did not start")
        with open(info_path) as f:
            self.info = json.load(f)

    def env(self):
        env = dict(os.environ, GW_CLOUD_CA_FILE=os.path.join(self.cloud, "pki", "ca.der"),
                   GW_CLOUD_API_URL=self.info["api_url"], GW_CLOUD_MQTT_HOST="localhost",
                   GW_CLOUD_MQTTS_PORT=str(self.info["mqtts_port"]),
                   GW_CLOUD_MQTT_PORT=str(self.info["mqtt_port"]), GW_LAN_TCP_PORT=str(self.lan_port))
        if self.info.get("store_tls_port"):
            env["GW_CLOUD_STORE_ROUTE"] = "store.test=127.0.0.1:%d" % self.info["store_tls_port"]
        return env

    def start_gateway(self):
        with open(self.log_path, "a") as out:
            self.gateway = subprocess.Popen([self.exe, "--root", self.root], env=self.env(), stdout=out,
                                            stderr=subprocess.STDOUT)
        if not wait_for(lambda: "start-up done" in self.log(), 90):
            raise RuntimeError("the gateway did not start:\n" + self.log()[-3000:])

    def stop_gateway(self):
        if self.gateway and self.gateway.poll() is None:
            self.gateway.send_signal(signal.SIGTERM)
            try:
                self.gateway.wait(10)
            except subprocess.TimeoutExpired:
                self.gateway.kill()
                self.gateway.wait()

    def close(self):
        self.stop_gateway()
        self.double.send_signal(signal.SIGTERM)
        try:
            self.double.wait(10)
        except subprocess.TimeoutExpired:
            self.double.kill()
        shutil.rmtree(self.top, ignore_errors=True)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def board(self, command):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        try:
            s.connect(os.path.join(self.root, "run", "board.sock"))
            s.sendall((command + "\n").encode())
            out = b""
            while True:
                b = s.recv(4096)
                if not b:
                    break
                out += b
            return out.decode()
        except OSError:
            return ""
        finally:
            s.close()

    def provision(self):
        reply = wait_for(lambda: (lambda r: r if r != "error: the cloud side is still starting\n" else "")(
            self.board("provision home - " + TOKEN)), 60, 0.5)
        if reply != "ok\n":
            raise RuntimeError("provisioning: %r" % reply)
        if not wait_for(lambda: '"mqtt_online":1' in self.board("query cloud"), 120, 0.2):
            raise RuntimeError("not online:\n" + self.log()[-3000:])

    def device(self):
        """The activated device's id and its record at the double."""
        with open(os.path.join(self.cloud, "state.json")) as f:
            return list(json.load(f)["activated"].items())[0]
