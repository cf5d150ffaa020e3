#!/usr/bin/python3
"""The browser page as a person uses it, in headless Chromium driven by Selenium.

Starts the real server (plain HTTP on loopback, in a network namespace of its own where
one can be had) with a relay in front of its HTTP port that can hold back what the browser
sends, so that an upload can be caught mid-way without waiting for any time. Then: a
refused login and its reason, a login, the listing sorted and filtered, a download compared
byte for byte, uploads by the file picker and by a drop, replacing after a question, the
progress bar moving, a cancelled upload, refusals with their reasons, a name holding markup
shown as text, a phone-width and a dark screen, 10,000 entries, logging out. No step may
log a console error or a Content-Security-Policy violation. Each step leaves a screenshot
in the artifacts folder it names.

Usage: browser_test.py --server BIN --artifacts DIR [--long]
  --long adds a 1 GiB upload from the page, checked byte for byte (off by default: it
  needs 2 GiB of disk and a minute or so).
Exit 77 (skipped) when no browser can run here, with the reason.
"""

import argparse
import base64
import hashlib
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

SKIP = 77
READY_LINE = "Waiting for a new conection"
SPECIAL, PASSWORD, PLAIN_USER = "alice", "correct horse", "bob"
MAX_UPLOAD = 33 * 1024 * 1024


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


# ---- A network of our own -----------------------------------------------------------------

def enter_private_network(argv):
    """Runs this script again in a network namespace with only loopback up, so that its
    fixed ports are free; where none can be had, on the host under a lock."""
    if os.environ.get("FSRV_BROWSER_NETNS") or os.environ.get("FSRV_TEST_HOST_NETWORK"):
        return
    unshare, ip = shutil.which("unshare"), shutil.which("ip") or "/usr/sbin/ip"
    if unshare and os.path.exists(ip):
        flags = ["-n"] if os.geteuid() == 0 else ["-r", "-n"]
        probe = subprocess.run([unshare, *flags, ip, "link", "set", "lo", "up"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            env = dict(os.environ, FSRV_BROWSER_NETNS="1")
            script = ("%s link set lo up && exec \"$@\"" % ip)
            os.execve(unshare, [unshare, *flags, "sh", "-c", script, "sh", sys.executable,
                                os.path.abspath(__file__), *argv], env)


def take_host_network_lock():
    import fcntl
    lock = open("/tmp/fsrv-host-network-tests.lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


# ---- The relay ------------------------------------------------------------------------------

class Relay:
    """Forwards connections from its port to the server's; what browsers send passes only
    as far as the allowance, which the test raises step by step (or lifts)."""

    def __init__(self, port, target):
        self.target = target
        self.cond = threading.Condition()
        self.sent = 0          # bytes passed towards the server, all connections together
        self.allowed = None    # None: no limit
        self.listener = socket.create_server(("127.0.0.1", port))
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def hold_after(self, extra):
        with self.cond:
            self.allowed = self.sent + extra
            self.cond.notify_all()

    def lift(self):
        with self.cond:
            self.allowed = None
            self.cond.notify_all()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            pair = {"open": 2, "lock": threading.Lock()}
            threading.Thread(target=self._pump, args=(client, server, True, pair), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, False, pair), daemon=True).start()

    def _pump(self, source, sink, upstream, pair):
        """One direction of a connection. An end is passed on as an end of sending only
        (the server answers a refused upload and reads on for a while, and the browser
        must get that answer); the sockets close when both directions have ended."""
        try:
            while True:
                budget = 1 << 16
                if upstream:
                    with self.cond:
                        # Bounded: each wait ends when the test changes the allowance.
                        while self.allowed is not None and self.sent >= self.allowed and not self.closing:
                            self.cond.wait()
                        if self.allowed is not None:
                            budget = min(budget, self.allowed - self.sent)
                data = source.recv(budget)
                if not data:
                    break
                if upstream:
                    with self.cond:
                        self.sent += len(data)
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            # A reset on one side is a reset on the other.
            for s in (source, sink):
                try:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        with pair["lock"]:
            pair["open"] -= 1
            last = pair["open"] == 0
        if last:
            source.close()
            sink.close()

    def close(self):
        with self.cond:
            self.closing = True
            self.allowed = None
            self.cond.notify_all()
        self.listener.close()


# ---- The server -----------------------------------------------------------------------------

def hashed(password):
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password.encode(),
                          capture_output=True, check=True).stdout.decode().strip()


class Server:
    def __init__(self, binary, root, ports, max_upload):
        self.root = root
        self.served = os.path.join(root, "served")
        os.makedirs(self.served)
        with open(os.path.join(root, "passwd"), "w") as f:
            f.write("%s %s s\n%s %s u\n" % (SPECIAL, hashed(PASSWORD), PLAIN_USER, hashed(PASSWORD)))
        with open(os.path.join(self.served, "config"), "w") as f:
            f.write("PORT_NO=%d\nHTTP_PORT=%d\nHTTP_PLAIN=1\nPASSWORD_FILE=../passwd\n"
                    "FAILED_LOGIN_DELAY=1\nMAX_UPLOAD_SIZE=%d\nMAX_CLIENTS=64\n"
                    "MAX_PER_ADDRESS=64\nMAX_UNAUTHENTICATED=32\n" % (ports[0], ports[1], max_upload))
        self.trace = open(os.path.join(root, "trace.log"), "wb")
        self.errors = open(os.path.join(root, "stderr.log"), "wb")
        self.process = subprocess.Popen([os.path.abspath(binary)], cwd=self.served, stdout=subprocess.PIPE,
                                        stderr=self.errors)
        self.ready = threading.Event()
        threading.Thread(target=self._copy_trace, daemon=True).start()
        # The trace's line says it listens; an ended server ends the copy (and the wait).
        self.ready.wait(30)
        if self.process.poll() is not None or not self.ready.is_set():
            raise AssertionError("the server did not start:\n" + self.log())

    def _copy_trace(self):
        for line in self.process.stdout:
            self.trace.write(line)
            self.trace.flush()
            if READY_LINE.encode() in line:
                self.ready.set()
        self.ready.set()

    def log(self):
        with open(os.path.join(self.root, "trace.log"), errors="replace") as t, \
             open(os.path.join(self.root, "stderr.log"), errors="replace") as e:
            return t.read()[-4000:] + e.read()[-4000:]

    def stop(self):
        self.process.terminate()
        self.process.wait(30)


# ---- The browser ----------------------------------------------------------------------------

def start_browser(downloads):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        skip("no Selenium for %s (scripts/install-deps browser): %s" % (sys.executable, e))
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_binary = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not browser or not os.path.exists(driver_binary):
        skip("no chromium and chromedriver here (scripts/install-deps browser)")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                 "--window-size=1100,800", "--no-first-run", "--no-proxy-server",
                 "--disable-features=Translate,MediaRouter,OptimizationHints",
                 "--disable-background-networking", "--disable-component-update"):
        options.add_argument(flag)
    options.set_capability("goog:loggingOptions", {"browser": "ALL"})
    options.add_experimental_option("prefs", {
        "download.default_directory": downloads,
        "download.prompt_for_download": False,
        "safebrowsing.enabled": False,
    })
    try:
        driver = webdriver.Chrome(service=Service(driver_binary), options=options)
    except Exception as e:  # the driver's own failure types vary by version
        skip("Chromium does not start here: %s" % str(e).splitlines()[0])
    # Every document records the policy violations it sees, before any of its scripts runs.
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
        window.__violations = [];
        document.addEventListener('securitypolicyviolation', function (e) {
          window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
        });"""})
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    return driver


class Page:
    """The steps' shared helpers: waits on the page's state, screenshots, console checks."""

    def __init__(self, driver, base, artifacts):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        self.By, self.Wait = By, WebDriverWait
        self.driver, self.base, self.artifacts = driver, base, artifacts
        self.shots = 0
        # Answers a step expects that the console reports as failed loads.
        self.expected_statuses = set()

    def wait(self, what, condition, timeout=60):
        try:
            return self.Wait(self.driver, timeout, poll_frequency=0.05).until(lambda d: condition())
        except Exception:
            self.shot("failed-" + what.replace(" ", "-"))
            raise AssertionError("waited in vain for " + what)

    def find(self, css):
        return self.driver.find_element(self.By.CSS_SELECTOR, css)

    def finds(self, css):
        return self.driver.find_elements(self.By.CSS_SELECTOR, css)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def open(self, path="/"):
        self.driver.get(self.base + path)
        self.wait_ready()

    def wait_ready(self):
        self.wait("the page's script", lambda: self.js(
            "return document.readyState === 'complete' && document.documentElement.dataset.ready === 'true'"))

    def shot(self, name):
        self.shots += 1
        path = os.path.join(self.artifacts, "%02d-%s.png" % (self.shots, name))
        self.driver.save_screenshot(path)
        return path

    def check_console(self, step):
        problems = []
        for entry in self.driver.get_log("browser"):
            if entry["level"] not in ("SEVERE", "WARNING"):
                continue
            message = entry["message"]
            if "the server responded with a status of" in message and any(
                    ("status of %d" % s) in message for s in self.expected_statuses):
                continue
            problems.append(message)
        violations = self.js("return window.__violations || []")
        if problems or violations:
            raise AssertionError("%s: console %s, policy violations %s" % (step, problems, violations))

    def rows(self):
        return self.js("""return Array.from(document.querySelectorAll('#listing tbody tr'))
            .filter(r => !r.hidden).map(r => r.cells[0].firstElementChild.textContent)""")

    def uploads(self):
        return self.js("""return Array.from(document.querySelectorAll('#uploads li')).map(li =>
            ({name: li.querySelector('.file').textContent, state: li.dataset.state,
              text: li.querySelector('.state').textContent,
              value: li.querySelector('progress').value, max: li.querySelector('progress').max}))""")

    def upload_of(self, name):
        for item in self.uploads():
            if item["name"] == name:
                return item
        return None

    def wait_upload(self, name, states, timeout=120):
        self.wait("the upload of %s to end %s" % (name, states),
                  lambda: (self.upload_of(name) or {}).get("state") in states, timeout)
        return self.upload_of(name)

    def drop(self, files):
        """A real drop event carrying files [(name, bytes)], dispatched on the page's body."""
        self.js("""
            const transfer = new DataTransfer();
            for (const [name, data] of arguments[0]) {
              const bytes = Uint8Array.from(atob(data), c => c.charCodeAt(0));
              transfer.items.add(new File([bytes], name));
            }
            for (const type of ['dragenter', 'dragover', 'drop']) {
              document.body.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true,
                                                              dataTransfer: transfer}));
            }""", [[name, base64.b64encode(data).decode()] for name, data in files])


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write_random(path, size, seed):
    """A file of size bytes that differ by seed, written fast."""
    block = hashlib.sha512(seed.encode()).digest() * 2048  # 128 KiB
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)
        f.write(b"")
    return path


def check(condition, what):
    if not condition:
        raise AssertionError(what)


# ---- The steps ------------------------------------------------------------------------------

def log_in(page, user, password):
    page.find("#user").clear()
    page.find("#user").send_keys(user)
    page.find("#password").clear()
    page.find("#password").send_keys(password)
    page.find("#login-button").click()


def steps(page, server, relay, work, figures):
    served, downloads = server.served, os.path.join(work, "downloads")
    now = int(time.time())
    files = {
        "hello.txt": b"Hello from the page.\n",
        "alpha 9.txt": b"9" * 900,
        "alpha 10.txt": b"1" * 5000,
        "<script>window.pwned=1<\\script>.txt": b"markup\n",
        "random.bin": os.urandom(300 * 1024),
    }
    for i, (name, data) in enumerate(files.items()):
        with open(os.path.join(served, name), "wb") as f:
            f.write(data)
        os.utime(os.path.join(served, name), (now - 3600 * (i + 1), now - 3600 * (i + 1)))
    os.mkdir(os.path.join(served, "docs"))
    os.utime(os.path.join(served, "docs"), (now - 86400 * 10, now - 86400 * 10))

    # Not logged in: the login form, no listing.
    page.expected_statuses = {401}
    page.open("/")
    check(page.finds("#login") and not page.finds("#listing"), "the login form shows first")
    page.shot("login")
    page.check_console("the login page")

    # A wrong password: the button waits (the server's delay), then the reason shows.
    log_in(page, SPECIAL, "wrong")
    page.wait("the button's busy state", lambda: page.find("#login-button").get_attribute("aria-busy") == "true")
    check(page.find("#login-button").get_attribute("disabled") is not None, "a busy button cannot be pressed again")
    page.wait("the refusal's reason", lambda: page.find("#reason").is_displayed())
    reason = page.find("#reason").text
    check(reason.strip() != "" and page.find("#login-button").get_attribute("aria-busy") is None,
          "the reason shows and the button is back: %r" % reason)
    print("login refused with: %r" % reason)
    page.shot("login-refused")
    page.check_console("the refused login")

    # The right one: the listing.
    log_in(page, SPECIAL, PASSWORD)
    page.wait("the listing", lambda: page.finds("#listing") and page.js(
        "return document.documentElement.dataset.ready === 'true'"))
    names = sorted(list(files) + ["docs/"], key=lambda n: n.lower())
    shown = page.rows()
    check(sorted(shown, key=str.lower) == names, "the listing names every entry: %s" % shown)
    page.shot("listing")
    page.check_console("the listing")

    # Markup in a name is text, and no script of it ran.
    markup = "<script>window.pwned=1<\\script>.txt"
    check(markup in shown and page.js("return window.pwned === undefined"), "a name with markup is text")
    check(page.js("return document.querySelectorAll('tbody script').length") == 0, "no element from a name")

    # Sizes in units with the exact bytes on hover; times in the browser's own zone.
    size_cell = page.js("""const row = Array.from(document.querySelectorAll('#listing tbody tr'))
        .find(r => r.cells[0].textContent === 'random.bin');
        return [row.cells[1].textContent, row.cells[1].title, row.cells[2].textContent,
                row.cells[2].querySelector('time').dateTime]""")
    check(size_cell[0] == "300 KiB" and size_cell[1] == "307200 bytes", "size shown as %s" % size_cell[:2])
    check("UTC" not in size_cell[2] and size_cell[3].endswith("Z"), "local time shown: %s" % size_cell[2:])

    sizes_js = """return Object.fromEntries(Array.from(document.querySelectorAll('#listing tbody tr'),
        r => [r.cells[0].firstElementChild.textContent, [r.cells[1].textContent, r.cells[1].title]]))"""
    server_sizes = page.js(sizes_js)

    # Sorting by each column, both ways; the header says which.
    def header(key):
        return page.find("th[data-key='%s'] button" % key)

    # The page keeps the server's order (by name) until asked: the first click sorts by
    # name ascending, the second reverses it.
    header("name").click()
    ascending = page.rows()
    check(page.find("th[data-key='name']").get_attribute("aria-sort") == "ascending" and
          ascending[:3] == [markup, "alpha 9.txt", "alpha 10.txt"],
          "names sort as people count (9 before 10): %s" % ascending)
    header("name").click()
    check(page.rows() == list(reversed(ascending)) and
          page.find("th[data-key='name']").get_attribute("aria-sort") == "descending", "name descending")
    header("size").click()
    by_size = page.rows()
    check(by_size[0] == "random.bin" and page.find("th[data-key='size']").get_attribute("aria-sort") == "descending",
          "largest first: %s" % by_size)
    header("mtime").click()
    check(page.rows() == ["hello.txt", "alpha 9.txt", "alpha 10.txt", markup, "random.bin", "docs/"],
          "newest first: %s" % page.rows())
    header("mtime").click()
    check(page.rows()[0] == "docs/", "oldest first")
    page.shot("sorted-by-time")
    header("name").click()

    # Filtering as one types, and the count of what shows.
    page.find("#filter").send_keys("ALPHA")
    check(page.rows() == ["alpha 9.txt", "alpha 10.txt"], "filtered: %s" % page.rows())
    check(page.find("#count").text == "2 of 6 shown", "count: %s" % page.find("#count").text)
    page.shot("filtered")
    page.find("#filter").clear()
    page.js("document.getElementById('filter').dispatchEvent(new Event('input'))")
    check(len(page.rows()) == 6, "the filter cleared")

    # A click downloads the file, byte for byte.
    page.driver.find_element(page.By.LINK_TEXT, "random.bin").click()
    target = os.path.join(downloads, "random.bin")
    page.wait("the download", lambda: os.path.exists(target) and not any(
        n.endswith(".crdownload") for n in os.listdir(downloads)))
    with open(target, "rb") as f:
        check(f.read() == files["random.bin"], "the download is the file byte for byte")
    page.check_console("the download")

    # The file picker, several files at once.
    picked = []
    for name, size in (("picked one.txt", 1000), ("picked-two.bin", 200 * 1024)):
        picked.append(write_random(os.path.join(work, name), size, name))
    page.find("#picker").send_keys("\n".join(picked))
    for path in picked:
        name = os.path.basename(path)
        item = page.wait_upload(name, ("stored", "refused", "failed"))
        check(item["state"] == "stored" and item["text"].startswith("Stored"), "%s stored: %s" % (name, item))
        check(digest(os.path.join(served, name)) == digest(path), "%s stored byte for byte" % name)
    page.wait("the listing refreshed", lambda: "picked-two.bin" in page.rows() and "picked one.txt" in page.rows())
    # The rows the script made from the JSON listing show sizes as the server's did.
    script_sizes = page.js(sizes_js)
    check(all(script_sizes[n] == server_sizes[n] for n in server_sizes), "sizes: %s, then %s" % (server_sizes, script_sizes))
    page.shot("picked-and-stored")
    page.check_console("the picked uploads")

    # A real drop event.
    dropped = os.urandom(70000)
    page.drop([("dropped.bin", dropped)])
    item = page.wait_upload("dropped.bin", ("stored", "refused", "failed"))
    check(item["state"] == "stored", "the dropped file stored: %s" % item)
    with open(os.path.join(served, "dropped.bin"), "rb") as f:
        check(f.read() == dropped, "the dropped file byte for byte")
    page.wait("the dropped file listed", lambda: "dropped.bin" in page.rows())
    page.check_console("the drop")

    # A name the page knows: it asks first; yes replaces.
    page.drop([("hello.txt", b"Replaced.\n")])
    page.wait("the question before replacing", lambda: alert_text(page) is not None)
    check("hello.txt" in alert_text(page), "the question names the file")
    page.driver.switch_to.alert.accept()
    item = page.wait_upload("hello.txt", ("stored", "refused", "failed", "cancelled"))
    check(item["state"] == "stored" and item["text"].startswith("Replaced"), "replaced: %s" % item)
    with open(os.path.join(served, "hello.txt"), "rb") as f:
        check(f.read() == b"Replaced.\n", "the new content")

    # A name the page does not know yet: the server's 412 asks the same; no keeps the file.
    page.expected_statuses = {412}
    with open(os.path.join(served, "behind.txt"), "wb") as f:
        f.write(b"Put here behind the page's back.\n")
    page.drop([("behind.txt", b"From the page.\n")])
    page.wait("the question after 412", lambda: alert_text(page) is not None)
    page.driver.switch_to.alert.dismiss()
    item = page.wait_upload("behind.txt", ("stored", "refused", "failed", "cancelled"))
    check(item["state"] == "cancelled", "kept: %s" % item)
    with open(os.path.join(served, "behind.txt"), "rb") as f:
        check(f.read() == b"Put here behind the page's back.\n", "the file kept as it was")
    page.check_console("the replacing")

    # The progress bar moves: the relay lets the body through in steps.
    large = write_random(os.path.join(work, "large.bin"), 32 * 1024 * 1024, "large")
    relay.hold_after(2 * 1024 * 1024)
    page.find("#picker").send_keys(large)
    page.wait("the progress bar to start", lambda: 0 < (page.upload_of("large.bin") or {}).get("value", 0))
    first = page.upload_of("large.bin")
    check(first["value"] < first["max"] and first["state"] == "sending", "mid-way: %s" % first)
    page.shot("progress")
    relay.hold_after(8 * 1024 * 1024)
    page.wait("the progress bar to move on", lambda: page.upload_of("large.bin")["value"] > first["value"])
    second = page.upload_of("large.bin")
    check("of 32 MiB" in second["text"] and "/s" in second["text"], "bytes and rate: %s" % second["text"])
    print("progress: %s, then %s" % (first["text"], second["text"]))
    relay.lift()
    item = page.wait_upload("large.bin", ("stored", "refused", "failed"))
    check(item["state"] == "stored" and digest(os.path.join(served, "large.bin")) == digest(large),
          "the large file stored byte for byte: %s" % item)

    # Cancelled mid-way: nothing appears.
    cancelled = write_random(os.path.join(work, "cancel-me.bin"), 32 * 1024 * 1024, "cancel")
    relay.hold_after(1024 * 1024)
    page.find("#picker").send_keys(cancelled)
    page.wait("the upload to be under way", lambda: 0 < (page.upload_of("cancel-me.bin") or {}).get("value", 0))
    page.find("#uploads li[data-state='sending'] button").click()
    item = page.wait_upload("cancel-me.bin", ("cancelled", "stored", "refused", "failed"))
    check(item["state"] == "cancelled", "cancelled: %s" % item)
    page.shot("cancelled")
    relay.lift()
    check("cancel-me.bin" not in os.listdir(served), "a cancelled upload leaves nothing")
    check(page.js("return document.activeElement.id") == "picker", "the focus goes back to the picker")

    # Over MAX_UPLOAD_SIZE: refused with the server's reason.
    page.expected_statuses = {412, 413}
    too_large = write_random(os.path.join(work, "too-large.bin"), MAX_UPLOAD + 1, "too large")
    page.find("#picker").send_keys(too_large)
    expect_refused(page, served, "too-large.bin", "over the size limit")

    # Phone width: nothing wider than the screen; then the dark look.
    page.driver.set_window_size(390, 844)
    page.open("/")
    check(page.js("return document.documentElement.scrollWidth <= window.innerWidth"), "fits a phone's width")
    page.shot("phone-width")
    page.driver.set_window_size(1100, 800)
    page.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    page.open("/")
    check(page.js("return matchMedia('(prefers-color-scheme: dark)').matches"), "dark preferred")
    page.shot("dark")
    page.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    # Keyboard: the first tab stops are the page's controls in reading order.
    page.js("document.activeElement.blur(); window.scrollTo(0, 0)")
    order = []
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.common.action_chains import ActionChains
    for _ in range(4):
        ActionChains(page.driver).send_keys(Keys.TAB).perform()
        order.append(page.js("const e = document.activeElement; return e.id || e.textContent.trim()"))
    check(order == ["Log out", "picker", "filter", "Name"], "focus order: %s" % order)

    # Logging out closes the listing.
    page.expected_statuses = {401, 412, 413}
    page.find("form[action='/.fsrv/logout'] button").click()
    page.wait("the login form after logging out", lambda: page.finds("#login"))
    page.open("/")
    check(page.finds("#login") and not page.finds("#listing"), "the listing is closed")
    status = page.js("""return fetch('/', {headers: {Accept: 'application/json'}}).then(r => r.status)""")
    check(status == 401, "the listing's JSON is closed too: %s" % status)
    page.shot("logged-out")
    page.check_console("logging out")

    # A user who may not upload: no picker, and a drop is refused with the reason.
    page.expected_statuses = {401, 403, 412, 413}
    log_in(page, PLAIN_USER, PASSWORD)
    page.wait("the listing of the user who may not upload", lambda: page.finds("#listing"))
    page.wait_ready()
    check(not page.finds("#picker"), "no picker for a user who may not upload")
    page.drop([("not-mine.txt", b"no\n")])
    expect_refused(page, served, "not-mine.txt", "a user who may not upload")

    # 10,000 entries: the time from the start of the navigation until the page is ready.
    for i in range(10000):
        open(os.path.join(served, "many-%05d.txt" % i), "wb").close()
    page.open("/")
    ready = page.js("return performance.getEntriesByName('fsrv-ready')[0].startTime")
    script = ready - page.js("return performance.getEntriesByName('fsrv-start')[0].startTime")
    parsed = page.js("return performance.getEntriesByType('navigation')[0].domInteractive")
    loaded = page.js("return performance.getEntriesByType('navigation')[0].responseEnd")
    filtering = page.js("""const f = document.getElementById('filter'); f.value = 'many-0999';
        const t = performance.now(); f.dispatchEvent(new Event('input')); return performance.now() - t""")
    check(len(page.rows()) == 10, "10,000 entries filtered to ten: %d" % len(page.rows()))
    sorting = page.js("""const b = document.querySelector("th[data-key='size'] button");
        const t = performance.now(); b.click(); const first = performance.now() - t;
        const u = performance.now(); b.click(); return [first, performance.now() - u]""")
    figures.append("10,000 entries: response complete at %.0f ms, parsed at %.0f ms, page ready at %.0f ms "
                   "(the script's own part %.0f ms); a filter keystroke %.0f ms, the first sort %.0f ms, "
                   "the next %.0f ms" % (loaded, parsed, ready, script, filtering, sorting[0], sorting[1]))
    page.shot("ten-thousand")
    page.check_console("10,000 entries")


def expect_refused(page, served, name, what):
    """The upload of name ends refused, the server's reason shown, and nothing stored."""
    item = page.wait_upload(name, ("stored", "refused", "failed"))
    check(item["state"] == "refused" and len(item["text"]) > len("Refused: "), "%s: %s" % (what, item))
    print("%s: %r" % (what, item["text"]))
    check(name not in os.listdir(served), "nothing stored")
    page.shot("refused-" + what.replace(" ", "-"))
    page.check_console(what)


def alert_text(page):
    try:
        return page.driver.switch_to.alert.text
    except Exception:  # no alert open (NoAlertPresentException)
        return None


def long_upload(page, work, figures):
    """1 GiB from the page, its progress recorded at every change, stored byte for byte."""
    path = write_random(os.path.join(work, "one-gib.bin"), 1 << 30, "one gibibyte")
    page.open("/")
    page.js("""window.__progress = [];
        new MutationObserver(changes => { for (const c of changes)
            if (c.target.localName === 'progress') window.__progress.push([performance.now(), c.target.value]); })
          .observe(document.getElementById('uploads'), {subtree: true, attributes: true, attributeFilter: ['value']});""")
    started = time.monotonic()
    page.find("#picker").send_keys(path)
    item = page.wait_upload("one-gib.bin", ("stored", "refused", "failed"), timeout=900)
    seconds = time.monotonic() - started
    check(item["state"] == "stored", "1 GiB stored: %s" % item)
    marks = page.js("return window.__progress")
    values = [v for _, v in marks]
    check(values == sorted(values) and len(set(values)) >= 10, "progress shown throughout: %d steps" % len(set(values)))
    longest_gap = max(b[0] - a[0] for a, b in zip(marks, marks[1:]))
    check(digest(path) == digest(os.path.join(page.served, "one-gib.bin")), "1 GiB byte for byte")
    figures.append("1 GiB from the page: %.1f s (%.0f MiB/s), %d progress steps, the longest %.0f ms apart; %s"
                   % (seconds, 1024 / seconds, len(set(values)), longest_gap, item["text"]))
    os.remove(os.path.join(page.served, "one-gib.bin"))
    os.remove(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--long", action="store_true")
    args = parser.parse_args()
    enter_private_network(sys.argv[1:])
    lock = None if os.environ.get("FSRV_BROWSER_NETNS") else take_host_network_lock()
    try:
        import selenium  # noqa: F401  (only to skip early, before anything starts)
    except ImportError as e:
        skip("no Selenium for %s (scripts/install-deps browser): %s" % (sys.executable, e))
    if os.path.isdir(args.artifacts):
        shutil.rmtree(args.artifacts)
    os.makedirs(args.artifacts)
    print("screenshots in " + os.path.abspath(args.artifacts))
    work = tempfile.mkdtemp(prefix="fsrv-browser-")
    os.makedirs(os.path.join(work, "downloads"))
    server = relay = driver = None
    figures = []
    status = 1
    try:
        ports = (15701, 15702, 15703)
        server = Server(args.server, os.path.join(work, "server"), ports,
                        (2 << 30) if args.long else MAX_UPLOAD)
        relay = Relay(ports[2], ports[1])
        driver = start_browser(os.path.join(work, "downloads"))
        page = Page(driver, "http://127.0.0.1:%d" % ports[2], args.artifacts)
        page.served = server.served
        if args.long:
            page.open("/")
            log_in(page, SPECIAL, PASSWORD)
            page.wait("the listing", lambda: page.finds("#listing"))
            long_upload(page, work, figures)
        else:
            steps(page, server, relay, work, figures)
        status = 0
    except AssertionError as e:
        print("FAILED: %s" % e)
        if server:
            print("server's trace:\n" + server.log())
    except Exception:
        traceback.print_exc()
    finally:
        if driver:
            driver.quit()
        if relay:
            relay.close()
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    for line in figures:
        print(line)
    print("screenshots in " + os.path.abspath(args.artifacts))
    del lock
    sys.exit(status)


if __name__ == "__main__":
    main()
