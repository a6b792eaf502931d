"""The console page in a real headless Chromium, driven by Selenium as a person would use it:
it clicks each web command and checks that the page shows the answer and the traffic row and
that the app received the message; refuses a Param that is not JSON; survives the router going
away and coming back; fits a phone's width. Leaves screenshots in TAVRIN_TEST_OUTPUT.

Chromium and its driver are found on PATH (chromium, chromedriver) or named by
TAVRIN_CHROMIUM and TAVRIN_CHROMEDRIVER."""

import os
import shutil
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webrun  # noqa: E402
from test_protocol import COMMANDS  # noqa: E402
from webrun import scaled, wait_until  # noqa: E402

OUTPUT = os.environ.get("TAVRIN_TEST_OUTPUT") or tempfile.gettempdir()


def browser(profile):
    chromium = os.environ.get("TAVRIN_CHROMIUM") or shutil.which("chromium") or \
        shutil.which("chromium-browser")
    driver = os.environ.get("TAVRIN_CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium or not driver:
        raise unittest.SkipTest("no chromium or chromedriver")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", "--hide-scrollbars",
                 "--window-size=1280,800", "--user-data-dir=" + profile]:
        options.add_argument(flag)
    if os.geteuid() == 0:  # Chromium's sandbox refuses to run as root
        options.add_argument("--no-sandbox")
    # The driver's service takes a free port by binding port 0 and letting it go, and then
    # starts chromedriver on it; a program running beside it may take that port meanwhile,
    # and chromedriver then ends at once. Such a start is tried again on a new port.
    for attempt in range(3):
        try:
            return webdriver.Chrome(service=Service(executable_path=driver), options=options)
        except WebDriverException as error:
            if "unexpectedly exited" not in str(error) or attempt == 2:
                raise


class ConsoleTest(unittest.TestCase):
    def setUp(self):
        self.system = webrun.System()
        self.profile = tempfile.mkdtemp(prefix="pagegate-chromium.")
        self.driver = browser(self.profile)
        self.driver.set_page_load_timeout(scaled(30))
        # The viewport, not the window, is what a screenshot shows: make it exactly 1280x800.
        self.driver.set_window_size(1280, 800)
        inner = self.driver.execute_script("return [window.outerWidth - window.innerWidth,"
                                           " window.outerHeight - window.innerHeight]")
        self.driver.set_window_size(1280 + inner[0], 800 + inner[1])

    def tearDown(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        self.assertEqual(self.system.stop(), {})

    def wait(self, condition, what, seconds=15):
        # The page rewrites its lists as messages come: an element read while it is replaced
        # is read again at the next look.
        try:
            return WebDriverWait(self.driver, scaled(seconds), 0.05,
                                 ignored_exceptions=(StaleElementReferenceException,)).until(
                lambda d: condition())
        except Exception:
            raise AssertionError("the page did not show " + what + "; it shows:\n" +
                                 self.driver.find_element(By.TAG_NAME, "body").text)

    def text(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector).text

    def answers(self):
        return [li.text for li in self.driver.find_elements(By.CSS_SELECTOR, "#answers li")]

    def newest_answer(self):
        """The newest line of the answers list, "" while it has none."""
        answers = self.answers()
        return answers[0] if answers else ""

    def traffic(self):
        return [(row.get_attribute("data-from"), row.get_attribute("data-to"), row.text)
                for row in self.driver.find_elements(By.CSS_SELECTOR, "#traffic tr")]

    def connected(self):
        self.wait(lambda: self.text("#state-page") == "connected" and
                  self.text("#state-router") == "connected", "both connections up")

    def test_each_command_button_shows_its_answer_and_traffic(self):
        self.driver.get(self.system.url)
        self.connected()
        session = self.text("#session").replace("session ", "")
        self.assertRegex(session, r"^PageGatePage\d+-\d+$")
        for index, (func, param, receiver, expected) in enumerate(COMMANDS):
            before = len(self.answers())
            counts = {n: len(a.received()) for n, a in self.system.apps.items()}
            self.driver.find_element(By.CSS_SELECTOR, "#cmd-%d button" % index).click()
            self.wait(lambda: len(self.answers()) > before and func + " Success" in
                      self.answers()[0], func + "'s answer")
            self.wait(lambda: self.text("#cmd-%d .last" % index).startswith("answered Success"),
                      func + "'s row marked answered")
            if receiver is None:
                continue
            action = (expected.get("Action") if receiver != "Platform"
                      else "Actions")
            self.wait(lambda: any(f == "Business_PageGate" and t == receiver and action in text
                                  for f, t, text in self.traffic()),
                      "the traffic row of %s to %s" % (func, receiver))
            if receiver == "Platform":
                self.assertIn("UpdateApp", self.text("#app-Platform code"))
                continue
            self.assertIn(expected["Action"], self.text("#app-%s code" % receiver))
            app = self.system.apps[receiver]
            got = wait_until(lambda: len(app.received()) > counts[receiver] and app.received(),
                             10, func + " at " + receiver)[-1]
            self.assertEqual((got["Parameter"], got["SessionId"]), (expected, session))
        self.driver.save_screenshot(os.path.join(OUTPUT, "console.png"))

        # A Param that is not JSON is refused by the page and sent nowhere.
        sent = len(self.system.output("router"))
        box = self.driver.find_element(By.CSS_SELECTOR, "#cmd-3 input")
        box.clear()
        box.send_keys('{"Url": ')
        self.driver.find_element(By.CSS_SELECTOR, "#cmd-3 button").click()
        self.wait(lambda: "Param is not JSON" in self.text("#cmd-3 .note"), "the JSON error")
        self.assertIn("invalid", box.get_attribute("class"))
        # Any other message goes to the plugin whole, and reaches CanvasApp.
        canvas = self.system.apps["Business_CanvasApp"]
        count = len(canvas.received())
        self.driver.find_element(By.ID, "send-any").click()
        self.wait(lambda: "HELLO Success" in self.newest_answer(), "the free message's answer")
        got = wait_until(lambda: len(canvas.received()) > count and canvas.received(), 10,
                         "the free message at CanvasApp")[-1]
        self.assertEqual(got["Parameter"]["Parameter"], {"Func": "HELLO",
                                                         "Param": {"From": "console"}})
        self.assertNotIn("SHARELINK", self.system.output("router")[sent:])

    def test_the_page_survives_the_router_going_away_and_fits_a_phone(self):
        self.driver.get(self.system.url)
        self.connected()
        port = self.system.router_port
        self.system.programs["router"].stop()
        self.wait(lambda: self.text("#state-router") == "unreachable", "the router away")
        self.driver.find_element(By.CSS_SELECTOR, "#cmd-9 button").click()
        self.wait(lambda: "router is unreachable" in self.newest_answer(), "the refusal")
        self.system.start_router(port, label="router2")
        wait_until(lambda: self.system.registrations("Business_PageGate", "router2") > 0 and
                   self.system.registrations("Business_CanvasApp", "router2") > 0, 30,
                   "the module and the app back")
        self.connected()
        self.driver.find_element(By.CSS_SELECTOR, "#cmd-9 button").click()
        self.wait(lambda: "SOMETHING-ELSE Success" in self.newest_answer(), "the answer after")

        self.driver.set_window_size(390, 844)
        self.wait(lambda: self.driver.execute_script("return window.innerWidth") <= 400,
                  "the phone's width")
        overflow = self.driver.execute_script(
            "return document.documentElement.scrollWidth - window.innerWidth")
        self.assertLessEqual(overflow, 0, "the page is wider than a phone")
        button = self.driver.find_element(By.CSS_SELECTOR, "#cmd-0 button")
        self.assertLessEqual(button.rect["x"] + button.rect["width"], 390)
        self.driver.save_screenshot(os.path.join(OUTPUT, "console-phone.png"))


if __name__ == "__main__":
    unittest.main()
