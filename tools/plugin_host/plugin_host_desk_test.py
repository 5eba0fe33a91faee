"""plugin-host as the author's host on the desk, against the example data source: --settings reach
the plugin, one instance serves a whole session, and the JSON API of `plugin-host ui` answers and
refuses as documented (tools/plugin_host/ui_api.h), within its bounds (ui_server.h).

Usage: plugin_host_desk_test.py <plugin-host> <example-datasource> <quillet-datasource>
(the sample, which starts its profiling server when asked to, gives the flame graphs)
"""

import http.client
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
import urllib.request

PLUGIN_HOST, EXAMPLE, QUILLET = sys.argv[1:4]
del sys.argv[1:]
EXAMPLE_ID = "orvane-example-datasource"


class Backend(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"[1, 2.5, 3]" if self.path.startswith("/query") else b"ok"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WithBackend(unittest.TestCase):
    """The example data source's back end and a settings file naming it."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="plugin-host-desk-")
        cls.backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Backend)
        threading.Thread(target=cls.backend.serve_forever, daemon=True).start()
        cls.url = "http://127.0.0.1:%d" % cls.backend.server_address[1]
        cls.settings = cls.write("ds.json", json.dumps({"uid": "desk", "name": "desk", "url": cls.url,
                                                        "jsonData": {"timeout": 5}, "secureJsonData": {"t": "x"}}))

    @classmethod
    def tearDownClass(cls):
        cls.backend.shutdown()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def write(cls, name, text):
        path = os.path.join(cls.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path


class DeskTest(WithBackend):
    def host(self, *args, stdin=None):
        p = subprocess.run([PLUGIN_HOST, *args], input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=60)
        return p.returncode, p.stdout, p.stderr

    def test_settings_reach_the_plugin(self):
        rc, out, err = self.host("health", EXAMPLE, "--settings", self.settings, "--plugin-id", EXAMPLE_ID)
        self.assertEqual(rc, 0, err)
        self.assertIn('details: {"url":"%s"}' % self.url, out)
        # Without settings the example has no URL to reach: the failure says so.
        rc, out, err = self.host("health", EXAMPLE, "--plugin-id", EXAMPLE_ID)
        self.assertEqual(rc, 1)
        self.assertIn("the data source has no URL", out)

    def test_bad_settings_are_one_line_naming_file_and_member(self):
        cases = [('{"url": 3}', 'member "url": want a text'),
                 ('{"url": ', "not valid JSON"),
                 ('{"jsonData": []}', 'member "jsonData": want an object')]
        for text, want in cases:
            path = self.write("bad.json", text)
            rc, out, err = self.host("health", EXAMPLE, "--settings", path)
            self.assertEqual(rc, 1)
            self.assertEqual(out, "")
            self.assertEqual(err.count("\n"), 1, err)
            self.assertIn("settings %s: %s" % (path, want), err)

    def test_one_instance_serves_a_session(self):
        script = self.write("script.txt", "\n".join([
            "health", "query --ref A", "query --ref B --json {\"x\":1}", "nonsense", "resource echo --method POST --body hi",
            "stream ticker --max 2", "metrics"]) + "\n")
        rc, out, err = self.host("session", EXAMPLE, "--settings", self.settings, "--plugin-id", EXAMPLE_ID,
                                 "--script", script, "--verbose")
        self.assertEqual(rc, 1, err)  # the one bad line
        self.assertIn('plugin-host: unknown command "nonsense"', err)
        self.assertIn("plugin-host: 1 of 7 commands failed", err)
        self.assertEqual(err.count('"Datasource instance created"'), 1, err)
        self.assertIn('"body":"hi"', out)
        self.assertIn("2 packets", out)
        # The counters of the earlier calls are in the same process's metrics.
        self.assertIn('plugins_datasource_instances_total 1', out)
        self.assertIn('grpc_method="QueryData"', out)
        self.assertEqual(out.count("refId: "), 2)

        # Standard input without --script; the end of input ends the plugin.
        rc, out, err = self.host("session", EXAMPLE, "--settings", self.settings, "--plugin-id", EXAMPLE_ID,
                                 stdin="health\nhealth\n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.count("status: OK"), 2)


class UiHost(WithBackend):
    PLUGIN, ARGS = EXAMPLE, ()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.proc = subprocess.Popen([PLUGIN_HOST, "ui", cls.PLUGIN, *cls.args()], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        line = cls.proc.stdout.readline()
        assert "http://127.0.0.1:" in line, line
        cls.port = int(line.rsplit(":", 1)[1].strip().rstrip("/"))

    @classmethod
    def args(cls):
        return ["--settings", cls.settings, "--plugin-id", EXAMPLE_ID, "--time-range", "now-6h,now-1h"]

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=10)
        cls.proc.stdout.close()
        cls.proc.stderr.close()
        super().tearDownClass()

    def call(self, method, path, body=None, headers=None, raw=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        h = {"Content-Type": "application/json"}
        h.update(headers or {})
        data = raw if raw is not None else (None if body is None else json.dumps(body))
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        text = r.read()
        c.close()
        return r.status, json.loads(text) if r.getheader("Content-Type", "").startswith("application/json") else text



class UiApiTest(UiHost):
    def test_query_in_both_frame_formats(self):
        answers = {}
        for fmt in ("arrow", "json"):
            status, doc = self.call("POST", "/api/query", {"refId": "Q", "format": fmt, "from": "2026-01-01T00:00:00Z",
                                                           "to": "2026-01-01T00:01:00Z", "intervalMs": 1000})
            self.assertEqual(status, 200, doc)
            (r,) = doc["responses"]
            self.assertEqual((r["refId"], r["status"], r["error"]), ("Q", 200, ""))
            answers[fmt] = r["frames"]
        self.assertEqual(answers["arrow"], answers["json"])
        frame = answers["json"][0]
        self.assertEqual([f["name"] for f in frame["schema"]["fields"]], ["time", "value"])
        start = 1767225600000
        self.assertEqual(frame["data"]["values"], [[start, start + 30000, start + 60000], [1, 2.5, 3]])

    def test_health_resource_metrics_logs(self):
        status, h = self.call("GET", "/api/health")
        self.assertEqual((status, h["process"], h["status"], h["details"]), (200, "SERVING", "OK", {"url": self.url}))
        status, doc = self.call("POST", "/api/resource", {"method": "PUT", "path": "echo", "body": "b"})
        self.assertEqual(status, 200, doc)
        self.assertEqual(json.loads(doc["parts"][0]["body"])["method"], "PUT")
        status, doc = self.call("POST", "/api/resource", {"path": "parts"})
        self.assertEqual([p["body"] for p in doc["parts"]], ["1", "2", "3"])
        status, doc = self.call("GET", "/api/metrics")
        self.assertIn("grpc_server_handled_total", doc["text"])
        status, doc = self.call("GET", "/api/logs?after=0")
        messages = [l["message"] for l in doc["lines"]]
        self.assertIn("Serving plugin", messages)
        status, later = self.call("GET", "/api/logs?after=%d" % doc["next"])
        self.assertTrue(all(l["seq"] > doc["next"] for l in later["lines"]))
        status, info = self.call("GET", "/api/info")
        self.assertEqual((info["pluginId"], info["profiling"], info["datasource"]["url"]), (EXAMPLE_ID, False, self.url))
        self.assertEqual(info["timeRangeText"], {"from": "now-6h", "to": "now-1h"})
        self.assertEqual(info["timeRange"]["to"] - info["timeRange"]["from"], 5 * 3600 * 1000)
        status, doc = self.call("GET", "/api/profile?kind=heap")
        self.assertEqual(status, 409)
        self.assertIn("OV_PLUGIN_PROFILING_ENABLED=true", doc["error"])

    def test_streams_end_stop_and_are_bounded(self):
        status, doc = self.call("POST", "/api/streams", {"path": "count/3"})
        self.assertEqual(status, 200, doc)
        sid = doc["id"]
        deadline = time.time() + 10
        while True:
            status, doc = self.call("GET", "/api/streams/%d?after=0" % sid)
            if doc["done"] or time.time() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual([p["frame"]["data"]["values"] for p in doc["packets"]], [[[0]], [[1]], [[2]]])
        self.assertEqual((doc["next"], doc["error"], doc["dropped"]), (3, "", 0))
        status, doc = self.call("GET", "/api/streams/%d?after=2" % sid)
        self.assertEqual([p["seq"] for p in doc["packets"]], [3])

        ids = []
        for _ in range(4):
            status, doc = self.call("POST", "/api/streams", {"path": "ticker"})
            self.assertEqual(status, 200, doc)
            ids.append(doc["id"])
        status, doc = self.call("POST", "/api/streams", {"path": "ticker"})
        self.assertEqual(status, 429, doc)
        for i in ids:  # each has begun before it is stopped
            deadline = time.time() + 10
            while not self.call("GET", "/api/streams/%d" % i)[1]["packets"] and time.time() < deadline:
                time.sleep(0.02)
        for i in ids:
            self.assertEqual(self.call("POST", "/api/streams/%d/stop" % i)[0], 200)
        for i in ids:
            deadline = time.time() + 10
            while not self.call("GET", "/api/streams/%d?after=100000" % i)[1]["done"] and time.time() < deadline:
                time.sleep(0.05)
            status, doc = self.call("GET", "/api/streams/%d?after=0" % i)
            self.assertTrue(doc["done"])
            self.assertEqual(doc["error"], "")  # stopped on request is a success
            self.assertEqual(doc["packets"][0]["json"], {"tick": 0})
        status, doc = self.call("POST", "/api/streams", {"path": "ticker", "max": 1})
        self.assertEqual(status, 200, doc)  # room again
        status, doc = self.call("POST", "/api/streams", {"path": "fail"})
        sid = doc["id"]
        deadline = time.time() + 10
        while not self.call("GET", "/api/streams/%d" % sid)[1]["done"] and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("stream failed", self.call("GET", "/api/streams/%d" % sid)[1]["error"])

    def test_refusals(self):
        cases = [
            ("POST", "/api/query", {"raw": "{"}, 400),
            ("POST", "/api/query", {"raw": '{"format":"xml"}'}, 400),
            ("POST", "/api/query", {"raw": '{"json":"{nope"}'}, 400),
            ("POST", "/api/query", {"raw": '{"from":"later"}'}, 400),
            ("POST", "/api/query", {"raw": '{"intervalMs":0}'}, 400),
            ("POST", "/api/query", {"raw": "{}", "headers": {"Content-Type": "text/plain"}}, 415),
            ("POST", "/api/query", {"raw": "{}", "headers": {"Origin": "http://evil.example"}}, 403),
            ("GET", "/", {"headers": {"Host": "evil.example"}}, 403),
            ("GET", "/api/streams/999", {}, 404),
            ("GET", "/api/nothing", {}, 404),
            ("DELETE", "/api/query", {}, 405),
            ("POST", "/api/query", {"raw": "x" * (1024 * 1024 + 1)}, 413),
            ("GET", "/api/profile?kind=disk", {}, 400),
            ("GET", "/api/profile?kind=cpu&seconds=0", {}, 400),
        ]
        for method, path, opts, want in cases:
            status, doc = self.call(method, path, raw=opts.get("raw"), headers=opts.get("headers"))
            self.assertEqual(status, want, (method, path, opts.get("raw", "")[:40], doc))
            if isinstance(doc, dict):
                self.assertTrue(doc["error"])
        status, page = self.call("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(b'<script src="app.js"', page)
        self.assertNotIn(b"http://", page.replace(b"http://www.w3.org", b""))  # nothing from elsewhere

    def test_connections_are_bounded(self):
        # Peers that connect and send nothing hold a connection each; once the bound is reached
        # the next one is refused at once, and the server is back when they go.
        idle = []
        try:
            for _ in range(32):
                s = socket.create_connection(("127.0.0.1", self.port))
                idle.append(s)
            time.sleep(0.2)
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            s.sendall(b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.port)
            self.assertIn(b" 503 ", s.recv(4096))
            s.close()
        finally:
            for s in idle:
                s.close()
        deadline = time.time() + 5
        while time.time() < deadline:
            try:
                if self.call("GET", "/api/info")[0] == 200:
                    break
            except OSError:
                pass
            time.sleep(0.05)
        self.assertEqual(self.call("GET", "/api/info")[0], 200)



class ProfileTest(UiHost):
    PLUGIN = QUILLET

    @classmethod
    def args(cls):
        cls.profiling_port = free_port()
        return ["--env", "OV_PLUGIN_PROFILING_ENABLED=true", "--env", "OV_PLUGIN_PROFILING_PORT=%d" % cls.profiling_port]

    def test_flame_graphs_of_the_plugin(self):
        deadline = time.time() + 10
        while True:  # the plugin starts its profiling server on a task of its own
            status, doc = self.call("GET", "/api/profile?kind=heap")
            if status == 200 or time.time() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(status, 200, doc)
        # Heap samples are random (one per 512 KiB allocated on average): the tree may be empty.
        self.assertEqual((doc["sampleType"], doc["unit"], doc["root"]["name"]), ("inuse_space", "bytes", "root"))
        status, doc = self.call("GET", "/api/profile?kind=threads")
        self.assertEqual(status, 200, doc)
        self.assertGreater(doc["root"]["value"], 0)  # one count per thread
        self.assertEqual(doc["root"]["value"], sum(c["value"] for c in doc["root"].get("children", [])))
        status, doc = self.call("GET", "/api/profile?kind=cpu&seconds=1")
        self.assertEqual(status, 200, doc)
        self.assertEqual((doc["sampleType"], doc["unit"]), ("cpu", "nanoseconds"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
