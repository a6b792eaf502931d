"""A small harness for the web front's tests: starts the real programs of the bus
(bus-router, pagegate-host with the module, pagegate-web) from the build's program folder, each
with its output in a file of a temporary folder, and plays the sibling apps itself (BusApp), so
that a test sees exactly what each app received.

Settings come from the environment, as CTest passes them:
  TAVRIN_BIN               the folder of the programs
  TAVRIN_EMULATOR          a program to run them with (wine for the win32 build), may be empty
  TAVRIN_EXE_SUFFIX        ".exe" for the win32 build
  TAVRIN_TEST_TIME_SCALE   a factor for every time limit (default 1)
  TAVRIN_TEST_OUTPUT       where tests leave what a person may look at (the screenshot)
  TAVRIN_TEST_KEEP         when set, the programs' logs stay in their temporary folder
"""

import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BIN = os.environ.get("TAVRIN_BIN", "")
EMULATOR = os.environ.get("TAVRIN_EMULATOR", "")
SUFFIX = os.environ.get("TAVRIN_EXE_SUFFIX", "")
SCALE = max(1.0, float(os.environ.get("TAVRIN_TEST_TIME_SCALE", "1") or "1"))
EMULATED = bool(EMULATOR)

APPS = ["Business_CanvasApp", "Business_BrowserApp", "Business_CasterApp"]


def scaled(seconds):
    return seconds * SCALE * (3 if EMULATED else 1)


# How long the front waits for the plugin's answer to a page message (--answer-timeout): its
# default of 5 s, scaled, since a slow build under load may take longer to answer. The event's
# "Timeout" says the same.
ANSWER_SECONDS = max(5, int(math.ceil(scaled(5))))


def wait_until(condition, seconds, what):
    """Calls condition until it is true; fails with `what` after `seconds` (scaled)."""
    deadline = time.monotonic() + scaled(seconds)
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def frame(message):
    payload = json.dumps(message, separators=(",", ":")).encode()
    return b"\n" + str(len(payload)).encode() + b"\n" + payload


class FrameCutter:
    """Cuts payloads out of the bytes of one bus connection (well-formed frames only)."""

    def __init__(self):
        self.data = b""

    def feed(self, chunk):
        self.data += chunk
        payloads = []
        while True:
            match = re.match(rb"\n+([0-9]{1,7})\n", self.data)
            if not match:
                return payloads
            size = int(match.group(1))
            end = match.end() + size
            if len(self.data) < end:
                return payloads
            payloads.append(self.data[match.end():end].decode())
            self.data = self.data[end:]


def registration(name):
    return {"MsgType": "Request", "ReqType": "RegTrace", "Receiver": "Platform", "Sender": name,
            "Sequence": "SEQ%06d" % (100000 + os.getpid() % 800000),
            "SessionId": name + str(os.getpid()), "Timeout": 5}


class BusApp:
    """One app on the bus, played by the test: registers under `name`, keeps every message it
    receives, and connects again by itself when the router goes away."""

    def __init__(self, port, name):
        self.port = port
        self.name = name
        self.messages = []
        self.connections = 0
        self.lock = threading.Lock()
        self.closing = False
        self.sock = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        wait_until(lambda: self.connections > 0, 10, name + " to connect")

    def _run(self):
        while not self.closing:
            try:
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=1)
            except OSError:
                time.sleep(0.1)
                continue
            sock.settimeout(None)
            try:
                sock.sendall(frame(registration(self.name)))
            except OSError:
                # A router that goes away as it accepts resets the connection: connect again.
                sock.close()
                time.sleep(0.1)
                continue
            self.sock = sock
            with self.lock:
                self.connections += 1
            cutter = FrameCutter()
            while not self.closing:
                try:
                    chunk = sock.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                for payload in cutter.feed(chunk):
                    with self.lock:
                        self.messages.append(json.loads(payload))
            sock.close()

    def send(self, message):
        self.sock.sendall(frame(message))

    def received(self):
        with self.lock:
            return list(self.messages)

    def close(self):
        self.closing = True
        if self.sock:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.thread.join(5)


class Program:
    def __init__(self, label, args, folder):
        self.label = label
        self.path = os.path.join(folder, label + ".log")
        self.out = open(self.path, "wb")
        command = ([EMULATOR] if EMULATOR else []) + args
        # A session of its own, so that only the test's own signals reach the program. A test
        # stops the host (SIGSTOP), and the system sends SIGHUP, which ends it, to each process
        # of a group that holds a stopped one once no parent outside the group in its session
        # is left; a test runner started in the background leaves its group so.
        self.process = subprocess.Popen(command, stdout=self.out, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, start_new_session=True)

    def output(self):
        with open(self.path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, pattern, seconds=15):
        def found():
            match = re.search(pattern, self.output())
            if match:
                return match
            if self.process.poll() is not None:
                raise AssertionError("%s ended (%s) before printing %r:\n%s" % (
                    self.label, self.process.returncode, pattern, self.output()))
            return None
        return wait_until(found, seconds, "%s to print %r" % (self.label, pattern))

    def stop(self, seconds=10):
        """Asks the program to stop as Ctrl-C does; its exit code. Under an emulator the
        program is ended (a stop request cannot be passed through it), so any code goes."""
        if self.process.poll() is None and EMULATED:
            self.process.kill()
            self.process.wait()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(scaled(seconds))
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError(self.label + " did not stop:\n" + self.output())
        self.out.close()
        return self.process.returncode


def program(name):
    return os.path.join(BIN, name + SUFFIX)


class System:
    """The router, the host with the module, the three sibling apps (played by the test) and
    the front, started in that order."""

    def __init__(self, with_host=True, with_front=True, front_args=()):
        self.folder = tempfile.mkdtemp(prefix="pagegate-web-test.")
        self.programs = {}
        self.apps = {}
        self.web_port = None
        try:
            self.router_port = self.start_router()
            for name in APPS:
                self.apps[name] = BusApp(self.router_port, name)
            if with_host:
                self.start_host()
            if with_front:
                self.start_front(*front_args)
        except BaseException:
            self.stop()  # nothing started is left running
            raise

    @property
    def address(self):
        return "tcp://127.0.0.1:%d" % self.router_port

    def start(self, label, name, args):
        self.programs[label] = Program(label, [program(name)] + list(args), self.folder)
        return self.programs[label]

    def start_router(self, port=0, label="router"):
        router = self.start(label, "bus-router", ["--port", str(port)])
        return int(router.wait_for(r"listening on tcp://127\.0\.0\.1:(\d+)").group(1))

    def registrations(self, name, label="router"):
        return len(re.findall(r"registered as %s\r?\n" % re.escape(name),
                              self.programs[label].output()))

    def start_host(self):
        self.start("host", "pagegate-host", ["--addr", self.address])
        wait_until(lambda: self.registrations("Business_PageGate") > 0, 30,
                   "the module to register")

    def start_front(self, *extra):
        front = self.start("web", "pagegate-web",
                           ["--addr", self.address, "--listen", "127.0.0.1:0",
                            "--answer-timeout", str(ANSWER_SECONDS)] + list(extra))
        first = front.wait_for(r"\A(.*)\n")
        match = re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)/", first.group(1).rstrip("\r"))
        assert match, "the front's first line: " + first.group(1)
        self.web_port = int(match.group(1))
        wait_until(lambda: self.registrations("PageGate") > 0 and
                   "monitors the traffic as PageGateMonitor" in self.programs["router"].output(),
                   15, "the front to join the bus")
        return front

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.web_port

    @property
    def ws_url(self):
        return "ws://127.0.0.1:%d/ws" % self.web_port

    def stop(self):
        """Stops everything, the router last; the codes of the programs that did not end 0."""
        bad = {}
        for app in self.apps.values():
            app.close()
        for label in sorted(self.programs, key=lambda l: l.startswith("router")):
            code = self.programs[label].stop()
            if code != 0 and not EMULATED:
                bad[label] = code
            if "Sanitizer" in self.programs[label].output():
                bad[label] = "a sanitizer's report:\n" + self.programs[label].output()
        if not os.environ.get("TAVRIN_TEST_KEEP"):
            shutil.rmtree(self.folder, ignore_errors=True)
        return bad

    def output(self, label):
        return self.programs[label].output()
