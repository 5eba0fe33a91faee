"""Opens the page of `plugin-host ui` in headless Chromium (driven over the DevTools protocol on a
pipe, so no extra package is needed) against the example data source and the sample, runs a
query and a stream there and checks the rendered document: one table row per frame row, one
chart path per numeric series, stream points growing. Saves a screenshot of the page.

Usage: ui_browser_test.py <plugin-host> <example-datasource> <quillet-datasource> <output dir>
Exits 77 (skipped, with a message) when Chromium is not installed. UI_SCREENSHOT=<path> also writes the
screenshot there (docs/plugin-host-ui.png is made this way).
"""

import base64
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

PLUGIN_HOST, EXAMPLE, QUILLET, OUT_DIR = sys.argv[1:5]
del sys.argv[1:]
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
BACKEND_VALUES = [3, 4.5, 2, 6, 5.5, 7, 6.5, 8]


class Backend(http.server.BaseHTTPRequestHandler):
    """The example data source's back end: health at /, a JSON array of numbers at /query."""

    def do_GET(self):
        body = json.dumps(BACKEND_VALUES if self.path.startswith("/query") else "ok").encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Browser:
    """Chromium with --remote-debugging-pipe: requests on fd 3, answers and events on fd 4, each a
    JSON message ended by a NUL byte."""

    def __init__(self, tmp):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-extensions", "--no-default-browser-check", "--disable-dev-shm-usage",
                "--user-data-dir=" + tempfile.mkdtemp(dir=tmp, prefix="chromium-"),
                "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium refuses to run as root with its sandbox

        def fds():
            os.dup2(to_child_r, 3)
            os.dup2(from_child_w, 4)

        self.proc = subprocess.Popen(args, preexec_fn=fds, pass_fds=(3, 4), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(to_child_r)
        os.close(from_child_w)
        self.buf = b""
        self.next_id = 0
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.call("Page.enable", session=True)
        self.call("Runtime.enable", session=True)
        self.call("Emulation.setDeviceMetricsOverride", session=True, width=1300, height=2000,
                  deviceScaleFactor=1, mobile=False)

    def call(self, method, session=False, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = self.session
        os.write(self.to_child, json.dumps(msg).encode() + b"\0")
        deadline = time.time() + 30
        while time.time() < deadline:
            while b"\0" in self.buf:
                raw, self.buf = self.buf.split(b"\0", 1)
                answer = json.loads(raw)
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise RuntimeError("%s: %s" % (method, answer["error"]))
                    return answer.get("result", {})
            chunk = os.read(self.from_child, 1 << 16)
            if not chunk:
                raise RuntimeError("Chromium closed its pipe")
            self.buf += chunk
        raise RuntimeError("%s: no answer from Chromium" % method)

    def eval(self, expression):
        r = self.call("Runtime.evaluate", session=True, expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError("page: %s" % r["exceptionDetails"])
        return r["result"].get("value")

    def wait_for(self, expression, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            v = self.eval(expression)
            if v:
                return v
            time.sleep(0.05)
        raise AssertionError("page never satisfied: " + expression)

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_child)
        os.close(self.from_child)


class UiHost:
    """plugin-host ui for one plugin; its address from the line it prints."""

    def __init__(self, plugin, *args):
        self.proc = subprocess.Popen([PLUGIN_HOST, "ui", plugin, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if "http://127.0.0.1:" not in line:
            self.proc.kill()
            raise AssertionError("plugin-host ui printed %r; stderr: %s" % (line, self.proc.stderr.read()))
        self.url = line.split(" at ", 1)[1].strip()

    def api(self, path, body=None):
        req = urllib.request.Request(self.url.rstrip("/") + path, method="POST" if body is not None else "GET",
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=20) as r:
            return json.loads(r.read())

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


# One expression reading what the query drew: per frame, its table rows and chart paths.
QUERY_DOM = """(() => [...document.querySelectorAll('#query-result .frame-block')].map(b => ({
  rows: b.querySelectorAll('table.frame tbody tr').length,
  fields: b.querySelectorAll('table.frame thead th').length,
  paths: b.querySelectorAll('svg.chart path.series').length,
  xticks: b.querySelectorAll('svg.chart .x-axis text').length,
  yticks: b.querySelectorAll('svg.chart .y-axis text').length,
  legend: [...b.querySelectorAll('svg.chart .legend text')].map(t => t.textContent),
  points: [...b.querySelectorAll('svg.chart path.series')].map(p => Number(p.dataset.points)),
})))()"""


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ui-browser-test-")
        cls.backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Backend)
        threading.Thread(target=cls.backend.serve_forever, daemon=True).start()
        cls.settings = os.path.join(cls.tmp, "ds.json")
        with open(cls.settings, "w") as f:
            json.dump({"uid": "desk", "name": "desk", "url": "http://127.0.0.1:%d" % cls.backend.server_address[1]}, f)
        cls.browser = Browser(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.backend.shutdown()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def open(self, host, query):
        self.browser.call("Page.navigate", session=True, url=host.url + query)
        self.browser.wait_for("document.body && document.body.dataset.scenario === 'done'")

    def test_example_query_and_stream(self):
        host = UiHost(EXAMPLE, "--settings", self.settings, "--plugin-id", "orvane-example-datasource")
        self.addCleanup(host.close)
        self.open(host, "?run=query&from=now-7m&to=now&interval=1000")
        self.assertEqual(self.browser.eval("document.querySelector('#query-result').dataset.state"), "done")
        frames = self.browser.eval(QUERY_DOM)
        self.assertEqual(len(frames), 1, frames)
        f = frames[0]
        # One row per back-end number, one path for the one numeric field, drawn through every point.
        self.assertEqual((f["rows"], f["fields"], f["paths"], f["points"]), (len(BACKEND_VALUES), 2, 1, [len(BACKEND_VALUES)]))
        self.assertEqual(f["legend"], ["value"])
        self.assertGreaterEqual(f["xticks"], 2)
        self.assertGreaterEqual(f["yticks"], 2)
        cells = self.browser.eval("[...document.querySelectorAll('#query-result tbody tr td:nth-child(2)')].map(td => td.textContent)")
        self.assertEqual([float(c) for c in cells], BACKEND_VALUES)

        # A live stream: points are added as packets arrive, and it stops on request.
        self.browser.eval("startStream(); true")
        first = int(self.browser.wait_for("Number(document.querySelector('#stream-result').dataset.packets || 0) >= 3 && "
                                          "document.querySelector('#stream-chart path.series').dataset.points"))
        later = int(self.browser.wait_for("(() => { const n = Number(document.querySelector('#stream-chart path.series')"
                                          ".dataset.points); return n > %d ? n : 0; })()" % first))
        self.assertGreater(later, first)
        self.assertEqual(self.browser.eval("document.querySelector('#stream-chart .legend text').textContent"), "tick")
        self.browser.eval("stopStream()")
        self.browser.wait_for("document.querySelector('#stream-result').dataset.state === 'done'")
        self.assertIn("stopped", self.browser.eval("document.getElementById('s-status').textContent"))

        # Health shows the URL the settings named, and the plugin's log reached the page.
        self.browser.eval("checkHealth()")
        self.assertIn(self.backend_url(), self.browser.wait_for("document.getElementById('health-result').textContent"))
        self.browser.wait_for("[...document.querySelectorAll('#log-table td')].some(td => td.textContent === 'Datasource instance created')")

        self.browser.call("Emulation.setScrollbarsHidden", session=True, hidden=True)
        shot = base64.b64decode(self.browser.call("Page.captureScreenshot", session=True, format="png")["data"])
        self.assertEqual(shot[:8], b"\x89PNG\r\n\x1a\n")
        os.makedirs(OUT_DIR, exist_ok=True)
        for path in filter(None, [os.path.join(OUT_DIR, "plugin-host-ui.png"), os.environ.get("UI_SCREENSHOT")]):
            with open(path, "wb") as f:
                f.write(shot)

    def backend_url(self):
        return "http://127.0.0.1:%d" % self.backend.server_address[1]

    def test_sample_frames_and_flame_graph(self):
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            profiling_port = sock.getsockname()[1]
        host = UiHost(QUILLET, "--env", "OV_PLUGIN_PROFILING_ENABLED=true",
                      "--env", "OV_PLUGIN_PROFILING_PORT=%d" % profiling_port)
        self.addCleanup(host.close)
        self.open(host, "?run=query&ref=B&type=timeSeries&format=json")
        frames = self.browser.eval(QUERY_DOM)
        answer = host.api("/api/query", {"refId": "B", "queryType": "timeSeries", "format": "json"})
        docs = answer["responses"][0]["frames"]
        self.assertEqual(len(frames), len(docs))
        for drawn, doc in zip(frames, docs):
            fields = doc["schema"]["fields"]
            self.assertEqual(drawn["fields"], len(fields))
            self.assertEqual(drawn["rows"], len(doc["data"]["values"][0]) if fields else 0)
            has_time = any(f["type"] == "time" for f in fields)
            numeric = sum(f["type"] == "number" for f in fields)
            self.assertEqual(drawn["paths"], numeric if has_time else 0)

        # The plugin's profiles as flame graphs. Heap samples are random (one per 512 KiB allocated
        # on average), so the boxes are counted on the thread stacks, which every plugin has.
        deadline = time.time() + 10
        while True:  # the plugin starts its profiling server on a task of its own
            try:
                tree = host.api("/api/profile?kind=threads")
                break
            except urllib.error.HTTPError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        self.assertGreater(tree["root"]["value"], 0)
        for kind in ("heap", "threads"):
            self.browser.eval("loadProfile('%s')" % kind)
            self.browser.wait_for("document.getElementById('profile-result').dataset.state === 'done' && "
                                  "document.querySelector('#profile-result svg.flame') !== null")
        boxes = self.browser.eval("document.querySelectorAll('#profile-result svg.flame rect').length")
        self.assertGreater(boxes, 1)
        self.assertEqual(self.browser.eval("document.querySelector('#profile-result svg.flame title').textContent")
                         .split(":")[0], "root")

        # Every node wide enough to see gets its box, each inside its parent's span.
        tree = {"sampleType": "cpu", "unit": "nanoseconds", "root": {"name": "root", "value": 10, "children": [
            {"name": "main", "value": 8, "children": [{"name": "work", "value": 6}, {"name": "idle", "value": 2}]},
            {"name": "gc", "value": 2}]}}
        drawn = self.browser.eval("""(() => { const s = flameGraph(%s);
            return [...s.querySelectorAll('g.frame')].map(g => [g.querySelector('title').textContent.split(':')[0],
              Number(g.querySelector('rect').getAttribute('x')), Number(g.querySelector('rect').getAttribute('width')),
              Number(g.querySelector('rect').getAttribute('y'))]); })()""" % json.dumps(tree))
        self.assertEqual([d[0] for d in drawn], ["root", "main", "work", "idle", "gc"])
        boxes = {d[0]: d[1:] for d in drawn}
        self.assertAlmostEqual(boxes["main"][1], boxes["root"][1] * 0.8, delta=0.2)
        self.assertAlmostEqual(boxes["idle"][0], boxes["work"][0] + boxes["work"][1], delta=0.2)
        self.assertAlmostEqual(boxes["gc"][0], boxes["main"][0] + boxes["main"][1], delta=0.2)
        self.assertLess(boxes["root"][2], boxes["main"][2])  # callees one row further


if __name__ == "__main__":
    if not CHROMIUM:
        print("SKIPPED: Chromium is not installed (Debian package chromium, see scripts/install-deps); "
              "the page of plugin-host ui is not tested")
        sys.exit(77)
    unittest.main(verbosity=2)
