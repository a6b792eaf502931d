"""The web front as a page sees it, through a real WebSocket client: every web command's answer
and what its app received, refused input, many pages, a page that never reads, the router
restarted, the host stopped; and bus-send --monitor."""

import asyncio
import base64
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webrun  # noqa: E402
from webrun import scaled, wait_until  # noqa: E402

# code, Param, the app that receives the result (None: nobody; "Platform": the router), and
# the "Parameter" of what it receives (for "Platform": the "Actions" of the ability call).
COMMANDS = [
    ("WHITEBOARD_SCAN_ACTIVATE", {"Mode": "scan"}, None, None),
    ("WHITEBOARD_SCAN_SAVE_EMAIL", {"Mail": "team@example.org"}, "Business_CanvasApp",
     {"Action": "QrCodeSaveFile"}),
    ("WHITEBOARD_SCAN_OPEN_FILE", {"openUrl": "http://files.local/list"}, "Business_CanvasApp",
     {"Action": "OpenFileList", "Parameter": {"FileListUrl": "http://files.local/list"}}),
    ("BROWSERAPP_START_SHARELINK", {"Url": "http://share.local/1"}, "Business_BrowserApp",
     {"Action": "StartShareLink", "Parameter": {"Url": "http://share.local/1"}}),
    ("BROWSERAPP_STOP_SHARELINK", {"Url": "http://share.local/1"}, "Business_BrowserApp",
     {"Action": "StopShareLink", "Parameter": {"Url": "http://share.local/1"}}),
    ("BROWSERAPP_SENDEMAIL", {"To": "guest@example.org"}, "Business_BrowserApp",
     {"Action": "SendEMail", "Parameter": {"To": "guest@example.org"}}),
    ("PLIMSA-SAVE-ROOM", {"Room": "R-12"}, "Business_CasterApp",
     {"Action": "PlimsaEducationSaveRoom", "Parameter": {"Room": "R-12"}}),
    ("PLIMSA-DELETE-ROOM", {"Room": "R-12"}, "Business_CasterApp",
     {"Action": "PlimsaEducationDeleteRoom", "Parameter": {"Room": "R-12"}}),
    ("UPDATE-APP", {"Version": "2.4.1"}, "Platform",
     {"Actions": {"Platform": {"Action": "UpdateApp", "Version": "2.4.1"}}}),
    ("SOMETHING-ELSE", {"Any": "thing"}, "Business_CanvasApp",
     {"Action": "GetWebsocketData", "Parameter": {"Func": "SOMETHING-ELSE", "Param": {"Any": "thing"}}}),
]


class Page:
    """One WebSocket connection of a page, with what it received sorted by "Type"."""

    def __init__(self, ws):
        self.ws = ws
        self.state = None
        self.backlog = []  # received, not yet taken

    @classmethod
    async def open(cls, url, traffic=False):
        ws = await websockets.connect(url + ("?traffic=1" if traffic else ""), max_size=None,
                                      open_timeout=scaled(10), ping_interval=None)
        page = cls(ws)
        page.state = await page.next("State")
        return page

    async def send(self, message):
        await self.ws.send(message if isinstance(message, (str, bytes)) else json.dumps(message))

    async def next(self, kind, seconds=10):
        """The next message of type `kind` not taken yet (those of other types stay)."""
        async def find():
            while True:
                for index, message in enumerate(self.backlog):
                    if message.get("Type") == kind:
                        return self.backlog.pop(index)
                self.backlog.append(json.loads(await self.ws.recv()))
        return await asyncio.wait_for(find(), scaled(seconds))

    async def close(self):
        await self.ws.close()


def run(coroutine):
    return asyncio.run(coroutine)


class WebTest(unittest.TestCase):
    def setUp(self):
        self.system = webrun.System()

    def tearDown(self):
        bad = self.system.stop()
        self.assertEqual(bad, {}, "programs that did not end with 0")

    def app(self, name):
        return self.system.apps[name]

    def canvas_received(self, count):
        app = self.app("Business_CanvasApp")
        return wait_until(lambda: len(app.received()) >= count and app.received(), 10,
                          "%d message(s) at CanvasApp" % count)


class CommandsTest(WebTest):
    def test_every_command_answers_success_and_reaches_its_app(self):
        async def body():
            page = await Page.open(self.system.ws_url, traffic=True)
            session = page.state["SessionId"]
            self.assertEqual(page.state["Router"], "connected")
            for func, param, receiver, expected in COMMANDS:
                counts = {name: len(app.received()) for name, app in self.system.apps.items()}
                await page.send({"Func": func, "Param": param})
                answer = await page.next("Answer")
                self.assertEqual((answer["Func"], answer["Result"]), (func, "Success"), answer)
                self.assertRegex(answer["Sequence"], r"^SEQ\d{6}$")
                # The traffic shows the event for the plugin, then what the plugin sent on.
                event = await page.next("Traffic")
                self.assertEqual((event["From"], event["To"]), ("PageGate", ["Business_PageGate"]))
                sent = event["Message"]
                self.assertEqual(sent["Parameter"], {"Action": "OnWebSocketReceive",
                                                     "Parameter": {"Func": func, "Param": param}})
                self.assertEqual((sent["SessionId"], sent["NeedResponse"], sent["Sequence"]),
                                 (session, True, answer["Sequence"]))
                if receiver is not None:
                    await self.check_onward(page, func, receiver, expected, counts, session)
                response = await page.next("Traffic")
                self.assertEqual((response["From"], response["To"], response["Kind"]),
                                 ("Business_PageGate", ["PageGate"], "Response(Success)"))
                self.assertEqual(response["Message"]["Sequence"], answer["Sequence"])
            await page.close()
            # "WHITEBOARD_SCAN_ACTIVATE" sent nothing: the apps received exactly the others.
            for name, app in self.system.apps.items():
                wanted = [c[3] for c in COMMANDS if c[2] == name]
                self.assertEqual([m["Parameter"] for m in app.received()], wanted, name)
        run(body())

    async def check_onward(self, page, func, receiver, expected, counts, session):
        onward = await page.next("Traffic")
        self.assertEqual(onward["From"], "Business_PageGate")
        if receiver == "Platform":
            self.assertEqual(onward["To"], ["Platform"])
            self.assertEqual(onward["Kind"], "Ability")
            self.assertEqual(onward["Message"]["Parameter"], expected)
            self.assertIn('[Platform entry: {"Action":"UpdateApp","Version":"2.4.1"}]',
                          self.system.output("router"))
            return
        self.assertEqual(onward["To"], [receiver])
        app = self.app(receiver)
        got = wait_until(lambda: len(app.received()) > counts[receiver] and app.received(),
                         10, func + " at " + receiver)[-1]
        self.assertEqual((got["Parameter"], got["ReqType"], got["SessionId"]),
                         (expected, "Event", session), func)

    def test_http_serves_the_page_and_nothing_else(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.system.web_port,
                                                timeout=scaled(10))
        connection.request("GET", "/")
        response = connection.getresponse()
        body = response.read().decode()
        self.assertEqual(response.status, 200)
        self.assertTrue(response.getheader("Content-Type").startswith("text/html"))
        self.assertIn("<title>PageGate console</title>", body)
        self.assertNotRegex(body, r"(src|href)=\"https?:")  # nothing fetched from elsewhere
        for method, path, status in [("GET", "/favicon.ico", 404), ("GET", "/ws", 404),
                                     ("POST", "/", 405), ("GET", "/index.html", 404)]:
            connection.request(method, path)
            response = connection.getresponse()
            response.read()
            self.assertEqual(response.status, status, method + " " + path)
        connection.close()

    def test_a_request_for_the_front_reaches_every_page(self):
        async def body():
            first = await Page.open(self.system.ws_url)
            second = await Page.open(self.system.ws_url)
            caster = self.app("Business_CasterApp")
            caster.send({"MsgType": "Request", "ReqType": "Event", "Sender": "Business_CasterApp",
                         "Receiver": "PageGate", "Sequence": "SEQ555555", "SessionId": "s1",
                         "Parameter": {"Action": "RoomSaved", "Parameter": {"Room": "R-12"}}})
            for page in (first, second):
                bus = await page.next("Bus")
                self.assertEqual(bus["Message"]["Parameter"]["Action"], "RoomSaved")
                self.assertEqual(bus["Message"]["Sender"], "Business_CasterApp")
        run(body())


class BadInputTest(WebTest):
    def test_refused_input_is_answered_with_an_error_and_never_reaches_the_plugin(self):
        limit = 9999999
        cases = [
            ("not JSON", "Func=UPDATE-APP", "not JSON"),
            ("text after the object", '{"Func":"X"} {"Func":"Y"}', "not JSON"),
            ("an array", '[{"Func":"X"}]', "not a JSON object"),
            ("a number", "42", "not a JSON object"),
            ("a string", '"UPDATE-APP"', "not a JSON object"),
            ("nested too deep", "[" * 5000 + "]" * 5000, "not JSON"),
            ("a binary frame", b'{"Func":"X"}', "binary"),
            ("larger than a frame", '{"Func":"BIG","Param":"' + "x" * limit + '"}',
             "larger than the bus carries"),
            ("fits a frame, not with its event",
             '{"Func":"BIG","Param":"' + "x" * (limit - 40) + '"}', "larger than the bus carries"),
        ]

        async def body():
            bad = await Page.open(self.system.ws_url)
            good = await Page.open(self.system.ws_url)
            for index, (what, message, says) in enumerate(cases):
                await bad.send(message)
                await good.send({"Func": "MARK", "Param": index})
                answer = await good.next("Answer")
                self.assertEqual(answer["Result"], "Success", what)
                error = await bad.next("Error", 30)
                self.assertIn(says, error["ErrMsg"], what)
                self.assertNotIn("\n", error["ErrMsg"])
                # The same page is served again at once.
                await bad.send({"Func": "AFTER", "Param": index})
                self.assertEqual((await bad.next("Answer"))["Result"], "Success", what)
            # The plugin saw only the sound messages, each once.
            got = self.canvas_received(2 * len(cases))
            self.assertEqual(len(got), 2 * len(cases))
            self.assertEqual(sorted((m["Parameter"]["Parameter"]["Func"],
                                     m["Parameter"]["Parameter"]["Param"]) for m in got),
                             sorted([("AFTER", i) for i in range(len(cases))] +
                                    [("MARK", i) for i in range(len(cases))]))
        run(body())


class ManyPagesTest(WebTest):
    def test_64_pages_at_once_each_served_in_its_own_order(self):
        pages, per_page = 64, 5

        async def one(index):
            page = await Page.open(self.system.ws_url)
            for n in range(per_page):
                await page.send({"Func": "ORDER", "Param": {"Page": index, "N": n}})
            answers = [await page.next("Answer", 30) for _ in range(per_page)]
            await page.close()
            return page.state["SessionId"], answers

        async def body():
            return await asyncio.gather(*(one(i) for i in range(pages)))

        results = run(body())
        sessions = {}
        for index, (session, answers) in enumerate(results):
            self.assertEqual([a["Result"] for a in answers], ["Success"] * per_page)
            self.assertEqual(len({a["Sequence"] for a in answers}), per_page)
            sessions[session] = index
        self.assertEqual(len(sessions), pages, "each page has a session of its own")
        got = self.canvas_received(pages * per_page)
        order = {}
        for message in got:
            param = message["Parameter"]["Parameter"]["Param"]
            self.assertEqual(sessions[message["SessionId"]], param["Page"])
            order.setdefault(param["Page"], []).append(param["N"])
        self.assertEqual(order, {i: list(range(per_page)) for i in range(pages)})

    def test_a_page_beyond_the_limit_is_refused_and_the_others_are_served(self):
        limit = 256

        async def body():
            pages = await asyncio.gather(*(Page.open(self.system.ws_url) for _ in range(limit)))
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                await Page.open(self.system.ws_url)
            self.assertEqual(refused.exception.status_code, 503)
            await pages[-1].send({"Func": "STILL-HERE"})
            self.assertEqual((await pages[-1].next("Answer"))["Result"], "Success")
            # A place that frees up is taken again.
            await pages[0].close()
            self.system.programs["web"].wait_for(r"page #1 closed")
            again = await Page.open(self.system.ws_url)
            await again.send({"Func": "IN-AGAIN"})
            self.assertEqual((await again.next("Answer"))["Result"], "Success")
            await asyncio.gather(*(page.close() for page in pages[1:] + [again]))
        run(body())


class SlowPageTest(WebTest):
    def test_a_page_that_never_reads_holds_up_only_itself(self):
        # A page that shakes hands, asks for the traffic and then never reads a byte.
        stuck = socket.create_connection(("127.0.0.1", self.system.web_port))
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        key = base64.b64encode(os.urandom(16)).decode()
        stuck.sendall(("GET /ws?traffic=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        web = self.system.programs["web"]
        web.wait_for(r"page #1 connected")
        big = "y" * 300000

        async def body():
            page = await Page.open(self.system.ws_url)
            for n in range(60):
                await page.send({"Func": "BULK", "Param": {"N": n, "Text": big}})
                answer = await page.next("Answer", 20)
                self.assertEqual(answer["Result"], "Success", n)
                if re.search(r"page #1 does not read", web.output()):
                    break
            web.wait_for(r"page #1 does not read .*; disconnected")
            # The other page is still served.
            await page.send({"Func": "AFTER"})
            self.assertEqual((await page.next("Answer"))["Result"], "Success")
        run(body())
        stuck.close()


class RouterRestartTest(WebTest):
    def test_pages_stay_connected_while_the_router_goes_and_comes_back(self):
        system = self.system

        async def body():
            page = await Page.open(system.ws_url)
            watcher = await Page.open(system.ws_url, traffic=True)
            port = system.router_port
            code = system.programs["router"].stop()
            if not webrun.EMULATED:
                self.assertEqual(code, 0)
            self.assertEqual((await page.next("State"))["Router"], "unreachable")
            self.assertEqual((await watcher.next("State"))["Router"], "unreachable")
            await page.send({"Func": "WHILE-AWAY"})
            self.assertIn("router is unreachable", (await page.next("Error"))["ErrMsg"])
            system.start_router(port, label="router2")
            self.assertEqual((await page.next("State", 20))["Router"], "connected")
            wait_until(lambda: system.registrations("Business_PageGate", "router2") > 0 and
                       system.registrations("Business_CanvasApp", "router2") > 0 and
                       "monitors the traffic as PageGateMonitor" in system.output("router2"),
                       30, "the module, the app and the monitor to register again")
            await page.send({"Func": "BACK", "Param": 1})
            self.assertEqual((await page.next("Answer"))["Result"], "Success")
            self.assertEqual(self.canvas_received(1)[-1]["Parameter"]["Parameter"]["Func"], "BACK")
            traffic = await watcher.next("Traffic")
            while traffic["To"] != ["Business_PageGate"]:
                traffic = await watcher.next("Traffic")
            self.assertEqual(traffic["Message"]["Parameter"]["Parameter"]["Func"], "BACK")
        run(body())


def all_threads_stopped(pid):
    """Whether every thread of process `pid` is stopped by a signal ("T" in its stat)."""
    states = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
                states.append(stat.read().rsplit(")", 1)[1].split()[0])
        except FileNotFoundError:
            continue  # a thread that ended meanwhile
    return bool(states) and all(state in ("T", "t") for state in states)


class HostStoppedTest(WebTest):
    def test_answers_time_out_with_998_while_the_host_is_stopped(self):
        host = self.system.programs["host"].process

        async def body():
            page = await Page.open(self.system.ws_url)
            host.send_signal(signal.SIGSTOP)
            try:
                # The signal only marks the host to stop: a thread of it running on another
                # core goes on until the kernel gets to it. Each thread says when it has.
                wait_until(lambda: all_threads_stopped(host.pid), 10, "the host to stop")
                await page.send({"Func": "FROZEN"})
                started = time.monotonic()
                answer = await page.next("Answer", webrun.ANSWER_SECONDS + 20)
                # Not before the front's answer time-out (its timer may end a little early
                # by the clock read here).
                self.assertGreaterEqual(time.monotonic() - started, webrun.ANSWER_SECONDS - 0.5,
                                        answer)
            finally:
                host.send_signal(signal.SIGCONT)
            self.assertEqual(answer, {"Type": "Answer", "Sequence": answer["Sequence"],
                                      "Func": "FROZEN", "Result": "Failure", "ErrCode": "998",
                                      "ErrMsg": "Response timeout."})
            # The late answer is dropped; the next message is answered as usual, by the host.
            await page.send({"Func": "THAWED"})
            thawed = await page.next("Answer")
            self.assertEqual((thawed["Func"], thawed["Result"]), ("THAWED", "Success"), thawed)
            self.system.programs["web"].wait_for(r"an answer to no waiting message was dropped: " +
                                                 answer["Sequence"])
        run(body())


class MonitorTest(WebTest):
    def test_bus_send_monitor_prints_one_line_per_routed_message(self):
        system = self.system
        monitor = system.start("monitor", "bus-send", ["--addr", system.address, "--monitor",
                                                       "--name", "Watch"])
        wait_until(lambda: "monitors the traffic as Watch" in system.output("router"), 10,
                   "the monitor to join")
        canvas = self.app("Business_CanvasApp")
        canvas.send({"MsgType": "Request", "ReqType": "Event", "Sender": "Business_CanvasApp",
                     "Receiver": "Business_BrowserApp", "Sequence": "SEQ111111",
                     "SessionId": "m1", "Parameter": {"Action": "Line\nBreak"}})
        canvas.send({"MsgType": "Request", "ReqType": "Query", "Sender": "Business_CanvasApp",
                     "Receiver": "Nobody", "Sequence": "SEQ222222", "SessionId": "m2",
                     "NeedResponse": True})
        time_re = r"\d\d:\d\d:\d\d\.\d\d\d "
        monitor.wait_for(time_re + r"Business_CanvasApp -> Business_BrowserApp: Event "
                         r"\{.*\"Action\":\"Line\\nBreak\".*\}\r?\n")
        monitor.wait_for(time_re + r"Business_CanvasApp -> \(nobody\): Query \{.*SEQ222222.*\}\r?\n")
        monitor.wait_for(time_re + r"Platform -> Business_CanvasApp: Response\(Failure\) "
                         r"\{.*No route to \[Nobody\].*\}\r?\n")
        # The monitor takes no route: a message for its name has none.
        canvas.send({"MsgType": "Request", "ReqType": "Event", "Sender": "Business_CanvasApp",
                     "Receiver": "Watch", "Sequence": "SEQ333333", "SessionId": "m3"})
        monitor.wait_for(r"-> \(nobody\): Event \{.*SEQ333333")
        self.assertIn("[no route; dropped]", system.output("router"))
        lines = [l for l in monitor.output().splitlines() if not l.startswith("bus-send:")]
        self.assertTrue(all(re.match(time_re + r"\S+ -> ", l) for l in lines), lines)
        self.assertFalse(any("SEQ333333" in json.dumps(m) for m in
                             self.app("Business_BrowserApp").received()))


class CommandLineTest(unittest.TestCase):
    def test_bad_command_lines_and_a_taken_port_give_the_tools_exit_codes(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        cases = [
            (["--help"], 0, "--listen HOST:PORT"),
            ([], 2, "give --addr"),
            (["--addr", "http://x"], 2, "--addr is malformed"),
            (["--addr", "tcp://127.0.0.1:1", "--name", "All"], 2, "no route name"),
            (["--addr", "tcp://127.0.0.1:1", "--listen", "127.0.0.1:99999"], 2, "--listen needs"),
            (["--addr", "tcp://127.0.0.1:1", "--listen", "nohost:80"], 2, "not an IP address"),
            (["--addr", "tcp://127.0.0.1:1", "--answer-timeout", "0"], 2, "--answer-timeout needs"),
            (["--addr", "tcp://127.0.0.1:1", "--answer-timeout", "3601"], 2,
             "--answer-timeout needs"),
            (["--addr", "tcp://127.0.0.1:1", "--listen", "127.0.0.1:%d" % port], 3,
             "cannot listen"),
        ]
        for args, code, says in cases:
            command = ([webrun.EMULATOR] if webrun.EMULATOR else []) + \
                [webrun.program("pagegate-web")] + args
            result = subprocess.run(command, capture_output=True, timeout=scaled(30))
            output = (result.stdout + result.stderr).decode()
            self.assertEqual(result.returncode, code, (args, output))
            self.assertIn(says, output, args)
        taken.close()


if __name__ == "__main__":
    unittest.main()
