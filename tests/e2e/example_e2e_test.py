"""End-to-end tests of the example data source: the real executable started as the host starts it,
every call of the protocol made over the announced socket, and each answer checked against the
example's documented behaviour. Frames are read back by peers, never by the kit's writer: Arrow
files by the npm apache-arrow package (tests/node), frame JSON documents by Python's own JSON
reader and the kit's frametool. Also checks that a plugin without these handlers (quillet) does
not serve them.

Environment (set by tests/CMakeLists.txt): EXAMPLE_PLUGIN, the example-datasource executable;
ARROW_CHECK_DIR, tests/node; and those of plugin_e2e_test.py, whose plugin starter is reused.
"""

import fcntl
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from plugin_e2e_test import Plugin, add_query, unary

import grpc

import backend_pb2

EXAMPLE = os.environ["EXAMPLE_PLUGIN"]
QUILLET = os.environ["QUILLET_PLUGIN"]
FRAMETOOL = os.environ["FRAMETOOL"]
ARROW_CHECK_DIR = os.environ["ARROW_CHECK_DIR"]
PLUGIN_ID = "orvane-example-datasource"

KIND = backend_pb2.GroupVersionKind(group="example.orvane.io", version="v1", kind="Thing")
COUNT_SCHEMA = {"name": "count", "fields": [{"name": "n", "type": "number", "typeInfo": {"frame": "int64"}}]}


def ctx(request, plugin_id=PLUGIN_ID):
    request.pluginContext.orgId = 1
    request.pluginContext.pluginId = plugin_id
    return request


def stream(channel, path, request, response_class, timeout=20):
    call = channel.unary_stream(path, request_serializer=type(request).SerializeToString,
                                response_deserializer=response_class.FromString)
    return call(request, timeout=timeout)


def metric(text, name, **labels):
    """The sum of the samples of `name` whose labels include `labels`."""
    total = 0.0
    for line in text.splitlines():
        m = re.match(r"^(\w+)\{(.*)\} (\S+)$", line)
        if not m or m.group(1) != name:
            continue
        have = dict(re.findall(r'(\w+)="([^"]*)"', m.group(2)))
        if all(have.get(k) == v for k, v in labels.items()):
            total += float(m.group(3))
    return total


def start_example(add_cleanup):
    """A serving example plugin, ended by `add_cleanup`'s caller."""
    plugin = Plugin(binary=EXAMPLE)
    add_cleanup(plugin.close)
    plugin.handshake()
    return plugin


class HttpBackend:
    """A local HTTP back end on a free loopback port: /query?refId=fail answers 500, other queries
    [1,2.5,3], anything else "ok"."""

    def __init__(self):
        paths = self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                paths.append(self.path)
                status, body = 200, b"ok"
                if self.path.startswith("/query?"):
                    status, body = (500, b"no") if self.path.endswith("=fail") else (200, b"[1,2.5,3]")
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        if self.thread is not None:
            self.server.shutdown()
            self.server.server_close()
            self.thread.join()
            self.thread = None


def with_settings(request, config=None, json_data=None, secure=None, **settings):
    """The request with the data source's instance settings and the host's configuration."""
    ctx(request)
    ds = request.pluginContext.dataSourceInstanceSettings
    for key, value in settings.items():
        setattr(ds, key, value)
    if json_data is not None:
        ds.jsonData = json.dumps(json_data).encode()
    for key, value in (secure or {}).items():
        ds.decryptedSecureJsonData[key] = value
    for key, value in (config or {}).items():
        request.pluginContext.orvaneConfig[key] = value
    return request


def arrow_descriptions(files):
    """{name: description} of Arrow files as the npm apache-arrow package reads them."""
    if not shutil.which("node") or not shutil.which("npm"):
        raise unittest.SkipTest("node or npm is not installed")
    # The same install under the same lock as tests/node/run-arrow-check.sh.
    with open(os.path.join(ARROW_CHECK_DIR, ".install.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        marker = os.path.join(ARROW_CHECK_DIR, "node_modules", ".orvane-installed")
        if not os.path.exists(marker):
            cmd = "npm ci --silent --no-audit --no-fund || npm install --silent --no-audit --no-fund"
            subprocess.run(["sh", "-c", cmd], cwd=ARROW_CHECK_DIR, check=True)
            open(marker, "w").close()
    tmp = tempfile.mkdtemp(prefix="example-arrow-")
    try:
        for name, data in files.items():
            with open(os.path.join(tmp, name + ".arrow"), "wb") as f:
                f.write(data)
        out = subprocess.run(["node", os.path.join(ARROW_CHECK_DIR, "check-arrow.mjs"), tmp, "--print"],
                             check=True, capture_output=True, text=True, timeout=120).stdout
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    result = {}
    for line in out.splitlines():
        name, sep, doc = line.partition(": ")
        if sep and doc.startswith("{"):
            result[name] = json.loads(doc)
    return result


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as sock:
            if sock.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.02)
    return False


class ProxyTest(unittest.TestCase):
    """The health check through the secure SOCKS proxy: stunnel (TLS 1.3, client certificate
    required) in front of microsocks (user and password), with the proxy settings in the host's
    configuration of the request, as the host sends them."""

    def setUp(self):
        tools = {name: shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/bin")
                 for name in ("openssl", "microsocks", "stunnel4")}
        missing = [name for name, path in tools.items() if not path]
        if missing:
            self.skipTest("not installed: " + ", ".join(missing))
        self.dir = tempfile.mkdtemp(prefix="example-proxy-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        f = lambda name: os.path.join(self.dir, name)
        run = lambda *args: subprocess.run([tools["openssl"], *args], cwd=self.dir, check=True, capture_output=True)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run("req", "-x509", *ec, "-days", "2", "-subj", "/CN=test-ca", "-keyout", "ca.key", "-out", "ca.pem")
        with open(f("server.ext"), "w") as ext:
            ext.write("subjectAltName=DNS:proxy.test\n")
        with open(f("client.ext"), "w") as ext:
            ext.write("extendedKeyUsage=clientAuth\n")
        for name, cn in (("server", "proxy.test"), ("client", "client")):
            run("req", *ec, "-subj", "/CN=" + cn, "-keyout", name + ".key", "-out", name + ".csr")
            run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem")
        socks_port, tls_port = free_port(), free_port()
        self.procs = [subprocess.Popen([tools["microsocks"], "-i", "127.0.0.1", "-p", str(socks_port),
                                        "-u", "ds-uid", "-P", "socks-pw"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        with open(f("stunnel.conf"), "w") as conf:
            conf.write("foreground = yes\npid =\n[socks]\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\n"
                       "cert = %s\nkey = %s\nCAfile = %s\nverifyChain = yes\nrequireCert = yes\n"
                       "sslVersionMin = TLSv1.3\n" % (tls_port, socks_port, f("server.pem"), f("server.key"),
                                                      f("ca.pem")))
        self.procs.append(subprocess.Popen([tools["stunnel4"], f("stunnel.conf")],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.addCleanup(self.stop_procs)
        self.assertTrue(wait_port(socks_port) and wait_port(tls_port), "the proxy chain did not start")
        def read(name):
            with open(f(name)) as pem:
                return pem.read()
        self.config = {
            "OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED": "true",
            "OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS": "127.0.0.1:%d" % tls_port,
            "OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME": "proxy.test",
            "OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS": read("ca.pem"),
            "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL": read("client.pem"),
            "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL": read("client.key"),
        }

    def stop_procs(self):
        for proc in self.procs:
            proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def test_health_check_through_the_proxy_and_its_metrics(self):
        backend = HttpBackend()
        self.addCleanup(backend.close)
        plugin = start_example(self.addCleanup)
        ch = plugin.channel()
        settings = dict(id=9, uid="ds-uid", name="proxied", url=backend.url, lastUpdatedMS=1,
                        json_data={"enableSecureSocksProxy": True}, config=self.config)
        health = unary(ch, "/pluginv2.Diagnostics/CheckHealth",
                       with_settings(backend_pb2.CheckHealthRequest(), secure={"secureSocksProxyPassword": "socks-pw"},
                                     **settings), backend_pb2.CheckHealthResponse)
        self.assertEqual((health.status, health.message), (backend_pb2.CheckHealthResponse.OK, "backend answered HTTP 200"))
        self.assertEqual(backend.paths, ["/"])

        # A wrong proxy password: the back end is not reached, the health check says why.
        wrong = dict(settings, lastUpdatedMS=2)
        health = unary(ch, "/pluginv2.Diagnostics/CheckHealth",
                       with_settings(backend_pb2.CheckHealthRequest(), secure={"secureSocksProxyPassword": "nope"},
                                     **wrong), backend_pb2.CheckHealthResponse)
        self.assertEqual(health.status, backend_pb2.CheckHealthResponse.ERROR)
        self.assertIn("username/password authentication failed", health.message)
        self.assertNotIn("nope", health.message)
        self.assertEqual(backend.paths, ["/"])

        text = unary(ch, "/pluginv2.Diagnostics/CollectMetrics", backend_pb2.CollectMetricsRequest(),
                     backend_pb2.CollectMetricsResponse).metrics.prometheus.decode()
        self.assertEqual(metric(text, "orvane_secure_socks_requests_duration_count", code="0",
                                datasource="proxied", datasource_type=PLUGIN_ID), 1)
        self.assertEqual(metric(text, "orvane_secure_socks_requests_duration_count", code="socks_unknown_error",
                                datasource="proxied"), 1)
        self.assertEqual(metric(text, "plugins_datasource_request_total", code="200", method="get",
                                secure_socks_ds_proxy_enabled="true", endpoint="checkHealth",
                                datasource_type=PLUGIN_ID), 1)
        self.assertIn("# TYPE orvane_secure_socks_requests_duration histogram", text)
        # The whole exposition, the new families included, parsed and linted by an independent peer.
        if shutil.which("promtool"):
            check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        # The proxy password and the client key never reach the log.
        logs = plugin.stderr()
        for secret in ("socks-pw", "nope", "PRIVATE KEY"):
            self.assertNotIn(secret, logs)
        self.assertEqual(plugin.shutdown(), 0)


class ExampleTest(unittest.TestCase):
    """Calls that leave no state behind share one plugin."""

    @classmethod
    def setUpClass(cls):
        cls.plugin = start_example(cls.addClassCleanup)
        cls.ch = cls.plugin.channel()

    @classmethod
    def tearDownClass(cls):
        cls.plugin.shutdown()

    def resource(self, path, method="GET", body=b"", url=None):
        req = ctx(backend_pb2.CallResourceRequest(path=path, method=method, url=url or "/" + path, body=body))
        return list(stream(self.ch, "/pluginv2.Resource/CallResource", req, backend_pb2.CallResourceResponse))

    def test_statically_linked(self):
        if os.environ.get("EXPECT_STATIC") != "1" or not shutil.which("file"):
            self.skipTest("sanitizer build")
        out = subprocess.run(["file", "-L", EXAMPLE], check=True, capture_output=True, text=True).stdout
        self.assertIn("statically linked", out)

    def test_health_and_queries_reach_the_http_back_end(self):
        backend = HttpBackend()
        self.addCleanup(backend.close)
        settings = {"id": 7, "uid": "ds-7", "name": "direct", "url": backend.url, "lastUpdatedMS": 1}
        health = unary(self.ch, "/pluginv2.Diagnostics/CheckHealth",
                       with_settings(backend_pb2.CheckHealthRequest(), **settings), backend_pb2.CheckHealthResponse)
        self.assertEqual((health.status, health.message), (backend_pb2.CheckHealthResponse.OK, "backend answered HTTP 200"))

        req = with_settings(backend_pb2.QueryDataRequest(format=backend_pb2.JSON), **settings)
        add_query(req, refId="A", queryType="first")
        add_query(req, refId="fail", queryType="second")
        add_query(req, refId="a&b=c", queryType="third")
        resp = unary(self.ch, "/pluginv2.Data/QueryData", req, backend_pb2.QueryDataResponse)
        self.assertEqual(sorted(resp.responses), ["A", "a&b=c", "fail"])
        for ref in ("A", "a&b=c"):
            answer = resp.responses[ref]
            self.assertEqual((answer.status, answer.error), (200, ""))
            doc = json.loads(answer.frames[0])
            self.assertEqual(doc["schema"]["fields"], [{"name": "time", "type": "time", "typeInfo": {"frame": "time.Time"}},
                                                       {"name": "value", "type": "number", "typeInfo": {"frame": "float64"}}])
            # A time series over the query's hour: the three points half an hour apart from its start.
            start = req.queries[0].timeRange.fromEpochMS
            self.assertEqual(doc["data"]["values"], [[start, start + 1800000, start + 3600000], [1, 2.5, 3]])
        # The RefID reached the back end as one query parameter, not as a second one.
        self.assertIn("/query?refId=a%26b%3Dc", backend.paths)
        failed = resp.responses["fail"]
        self.assertEqual((failed.status, failed.error, failed.errorSource), (500, "backend answered HTTP 500", "downstream"))
        self.assertEqual(failed.frames, [])

        # Without a back end: the health check says so.
        backend.close()
        gone = dict(settings, lastUpdatedMS=2)
        health = unary(self.ch, "/pluginv2.Diagnostics/CheckHealth",
                       with_settings(backend_pb2.CheckHealthRequest(), **gone), backend_pb2.CheckHealthResponse)
        self.assertEqual(health.status, backend_pb2.CheckHealthResponse.ERROR)
        self.assertRegex(health.message, r"^backend unreachable: GET \"http://127\.0\.0\.1:\d+\": dial tcp .*connection refused$")

    def test_resource_paths(self):
        echo = self.resource("echo", method="POST", body=b'say "hi"', url="/api/echo?x=1")
        self.assertEqual(len(echo), 1)
        self.assertEqual(echo[0].code, 200)
        self.assertEqual(list(echo[0].headers["Content-Type"].values), ["application/json"])
        self.assertEqual(echo[0].body.decode(),
                         '{"method":"POST","path":"echo","url":"/api/echo?x=1","body":"say \\"hi\\""}')

        parts = self.resource("parts")
        self.assertEqual([p.body for p in parts], [b"1", b"2", b"3"])
        self.assertEqual(parts[0].code, 200)

        for path in ("", "Echo", "echo/x", "nothing"):
            with self.subTest(path=path):
                [missing] = self.resource(path)
                self.assertEqual((missing.code, missing.body), (404, b"not found"))

    def test_subscribe_and_publish(self):
        S = backend_pb2.SubscribeStreamResponse
        for path, status, data in (("ok", S.OK, b'{"hello":"world"}'), ("denied", S.PERMISSION_DENIED, b""),
                                   ("other", S.NOT_FOUND, b""), ("", S.NOT_FOUND, b"")):
            with self.subTest(subscribe=path):
                resp = unary(self.ch, "/pluginv2.Stream/SubscribeStream",
                             ctx(backend_pb2.SubscribeStreamRequest(path=path)), S)
                self.assertEqual((resp.status, resp.data), (status, data))
        P = backend_pb2.PublishStreamResponse
        for path, status, data in (("ok", P.OK, b'{"v":[1,2.5,"x"]}'), ("denied", P.PERMISSION_DENIED, b""),
                                   ("other", P.PERMISSION_DENIED, b"")):
            with self.subTest(publish=path):
                resp = unary(self.ch, "/pluginv2.Stream/PublishStream",
                             ctx(backend_pb2.PublishStreamRequest(path=path, data=b'{"v":[1,2.5,"x"]}')), P)
                self.assertEqual((resp.status, resp.data), (status, data))

    def run_stream(self, path, **kw):
        return stream(self.ch, "/pluginv2.Stream/RunStream", ctx(backend_pb2.RunStreamRequest(path=path)),
                      backend_pb2.StreamPacket, **kw)

    def test_count_stream_sends_the_schema_once(self):
        for n in (0, 1, 5, 1000):
            with self.subTest(n=n):
                packets = [json.loads(p.data) for p in self.run_stream("count/%d" % n)]
                self.assertEqual(len(packets), n)
                for i, doc in enumerate(packets):
                    want = {"data": {"values": [[i]]}}
                    if i == 0:
                        want = {"schema": COUNT_SCHEMA, **want}
                    self.assertEqual(doc, want)
        # The kit's frame JSON reader takes the first packet as a whole frame.
        first = next(iter(self.run_stream("count/1"))).data
        table = subprocess.run([FRAMETOOL, "table"], input=first, check=True, capture_output=True).stdout.decode()
        self.assertIn("Name: count", table)

    def test_failing_streams(self):
        for path, want in (("fail", "stream failed"), ("count/100001", "count must be"),
                           ("count/x", "count must be"), ("nowhere", "stream not found: nowhere")):
            with self.subTest(path=path):
                with self.assertRaises(grpc.RpcError) as caught:
                    list(self.run_stream(path))
                self.assertNotEqual(caught.exception.code(), grpc.StatusCode.OK)
                self.assertIn(want, caught.exception.details())

    def chunked(self, fmt, *queries):
        req = ctx(backend_pb2.QueryChunkedDataRequest(format=fmt))
        for ref, model in queries:
            add_query(req, refId=ref, json=model.encode())
        return list(stream(self.ch, "/pluginv2.Data/QueryChunkedData", req, backend_pb2.QueryChunkedDataResponse))

    def test_chunked_arrow_frames_read_by_apache_arrow(self):
        msgs = self.chunked(backend_pb2.ARROW, ("A", "{}"), ("B", '{"frames":1,"rows":4}'), ("C", '{"fail":true}'))
        self.assertEqual([(m.refId, m.frameId, m.status) for m in msgs],
                         [("A", "f0", 200), ("A", "f1", 200), ("B", "f0", 200), ("C", "", 400)])
        self.assertEqual((msgs[3].error, msgs[3].frame), ("bad query", b""))
        for m in msgs[:3]:
            self.assertEqual((m.error, m.format), ("", backend_pb2.ARROW))
        seen = arrow_descriptions({"%d-%s-%s" % (i, m.refId, m.frameId): m.frame for i, m in enumerate(msgs[:3])})
        self.assertEqual(len(seen), 3, seen)
        for key, rows in (("0-A-f0", 3), ("1-A-f1", 3), ("2-B-f0", 4)):
            d = seen[key]
            self.assertEqual(d["rows"], rows)
            self.assertEqual([(f["name"], f["type"], f["nullable"]) for f in d["fields"]], [("n", "int64", False)])
            self.assertEqual(d["fields"][0]["values"], [str(i) for i in range(rows)])
            self.assertIn(["refId", key.split("-")[1]], d["metadata"])

    def test_chunked_json_frames_carry_their_schema_once_per_key(self):
        # The second query reuses refId A: its frame keys were sent already, so data only.
        msgs = self.chunked(backend_pb2.JSON, ("A", '{"frames":2,"rows":2}'), ("B", '{"frames":1,"rows":0}'),
                            ("A", '{"frames":3,"rows":1}'), ("E", '{"fail":true}'))
        got = [(m.refId, m.frameId, m.status, m.format) for m in msgs]
        J = backend_pb2.JSON
        self.assertEqual(got, [("A", "f0", 200, J), ("A", "f1", 200, J), ("B", "f0", 200, J),
                               ("A", "f0", 200, J), ("A", "f1", 200, J), ("A", "f2", 200, J), ("E", "", 400, 0)])
        docs = [json.loads(m.frame) if m.frame else None for m in msgs]

        def full(ref, values):
            fields = [{"name": "n", "type": "number", "typeInfo": {"frame": "int64"}}]
            return {"schema": {"refId": ref, "fields": fields}, "data": {"values": [values]}}

        self.assertEqual(docs, [full("A", [0, 1]), full("A", [0, 1]), full("B", []),
                                {"data": {"values": [[0]]}}, {"data": {"values": [[0]]}}, full("A", [0]), None])
        self.assertEqual(msgs[6].error, "bad query")

    def admission(self, method, obj, response):
        return unary(self.ch, "/pluginv2.AdmissionControl/" + method,
                     ctx(backend_pb2.AdmissionRequest(object_bytes=obj, kind=KIND)), response)

    def test_validate_admission(self):
        for obj, allowed in ((b'{"name":"x","labels":{}}', True), (b'{"name":""}', False), (b'{"name":7}', False),
                             (b"{}", False), (b"not json", False), (b"", False)):
            with self.subTest(obj=obj):
                resp = self.admission("ValidateAdmission", obj, backend_pb2.ValidationResponse)
                self.assertEqual(resp.allowed, allowed)
                self.assertEqual(list(resp.warnings), [])
                if allowed:
                    self.assertFalse(resp.HasField("result"))
                else:
                    r = resp.result
                    self.assertEqual((r.status, r.message, r.reason, r.code),
                                     ("Failure", "name is required", "Invalid", 400))

    def test_mutate_admission(self):
        resp = self.admission("MutateAdmission", b'{"zeta":1,"name":"x","big":12345678901234567890}',
                              backend_pb2.MutationResponse)
        self.assertTrue(resp.allowed)
        self.assertFalse(resp.HasField("result"))
        self.assertEqual(resp.object_bytes, b'{"big":12345678901234567890,"mutated":true,"name":"x","zeta":1}')

    def convert(self, *objects, uid="u-1"):
        req = ctx(backend_pb2.ConversionRequest(uid=uid, target_version=backend_pb2.GroupVersion(version="v2")))
        for raw, content_type in objects:
            req.objects.add(raw=raw, content_type=content_type)
        return unary(self.ch, "/pluginv2.ResourceConversion/ConvertObjects", req, backend_pb2.ConversionResponse)

    def test_convert_objects_unchanged(self):
        # Not all objects are JSON query requests, so the general handler answers for all of them.
        objects = [(b"kind: Thing\n", "application/yaml"), (b'{"queries":[]}', "application/json; charset=utf-8")]
        resp = self.convert(*objects)
        self.assertEqual(resp.uid, "u-1")
        self.assertFalse(resp.HasField("result"))
        self.assertEqual([(o.raw, o.content_type) for o in resp.objects], objects)
        # JSON objects without a "queries" list are not query requests: they come back unchanged too.
        objects = [(b'{"a":1}', "application/json"), (b"{}", "application/json")]
        resp = self.convert(*objects)
        self.assertEqual([(o.raw, o.content_type) for o in resp.objects], objects)

    def test_convert_query_requests(self):
        first = {"queries": [{"refId": "A", "queryType": "t", "json": {"expr": "up", "n": 1}},
                             {"RefID": "B", "JSON": {}}]}
        second = {"Queries": [{"refId": "C", "intervalMS": 5, "json": {"converted": False}}]}
        resp = self.convert((json.dumps(first).encode(), "application/json"),
                            (json.dumps(second).encode(), "application/json"))
        self.assertEqual(resp.uid, "")
        self.assertEqual([o.content_type for o in resp.objects], ["application/json"] * 3)
        queries = [json.loads(o.raw) for o in resp.objects]

        def member(obj, name):  # member names are matched without regard to case
            return next(v for k, v in obj.items() if k.lower() == name.lower())

        self.assertEqual([member(q, "refId") for q in queries], ["A", "B", "C"])
        self.assertEqual([member(q, "json") for q in queries],
                         [{"converted": True, "expr": "up", "n": 1}, {"converted": True}, {"converted": True}])
        self.assertEqual(member(queries[0], "queryType"), "t")


class ExampleStreamLifeTest(unittest.TestCase):
    """Streams whose end is seen in the plugin's own metrics and logs: one plugin each."""

    def metrics(self, ch):
        return unary(ch, "/pluginv2.Diagnostics/CollectMetrics", backend_pb2.CollectMetricsRequest(),
                     backend_pb2.CollectMetricsResponse).metrics.prometheus.decode()

    def test_cancelled_ticker_ends_its_handler(self):
        plugin = start_example(self.addCleanup)
        ch = plugin.channel()
        call = stream(ch, "/pluginv2.Stream/RunStream", ctx(backend_pb2.RunStreamRequest(path="ticker")),
                      backend_pb2.StreamPacket, timeout=30)
        ticks = []
        for packet in call:
            ticks.append(json.loads(packet.data))
            if len(ticks) == 3:
                break
        self.assertEqual(ticks, [{"tick": 0}, {"tick": 1}, {"tick": 2}])
        call.cancel()
        labels = {"grpc_service": "pluginv2.Stream", "grpc_method": "RunStream", "grpc_type": "server_stream"}
        # The call is counted as handled only once the handler has returned.
        deadline = time.monotonic() + 10
        while True:
            text = self.metrics(ch)
            started = metric(text, "grpc_server_started_total", **labels)
            handled = metric(text, "grpc_server_handled_total", **labels)
            if (started, handled) == (1, 1) or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual((started, handled), (1, 1), text)
        self.assertEqual(plugin.shutdown(), 0)

    def test_throwing_stream_ends_with_unknown_and_the_plugin_serves_on(self):
        plugin = start_example(self.addCleanup)
        ch = plugin.channel()
        with self.assertRaises(grpc.RpcError) as caught:
            list(stream(ch, "/pluginv2.Stream/RunStream", ctx(backend_pb2.RunStreamRequest(path="throw")),
                        backend_pb2.StreamPacket))
        self.assertEqual(caught.exception.code(), grpc.StatusCode.UNKNOWN)
        entries = plugin.wait_log(lambda e: e.get("@message") == "panic triggered")
        self.assertEqual(len(entries), 1)
        self.assertIn("stream handler failed on purpose", entries[0].get("error", ""))

        packets = list(stream(ch, "/pluginv2.Stream/RunStream", ctx(backend_pb2.RunStreamRequest(path="count/2")),
                              backend_pb2.StreamPacket))
        self.assertEqual(len(packets), 2)
        labels = {"grpc_method": "RunStream", "grpc_type": "server_stream"}
        text = self.metrics(ch)
        self.assertEqual(metric(text, "grpc_server_handled_total", grpc_code="Unknown", **labels), 1, text)
        self.assertEqual(metric(text, "grpc_server_handled_total", grpc_code="OK", **labels), 1, text)
        self.assertEqual(plugin.shutdown(), 0)


class WithoutHandlersTest(unittest.TestCase):
    """quillet gives only health and query handlers: the other services are not served."""

    def test_other_services_are_not_served(self):
        plugin = Plugin(binary=QUILLET)
        self.addCleanup(plugin.close)
        plugin.handshake()
        ch = plugin.channel()
        q = "orvane-quillet-datasource"
        calls = [
            ("/pluginv2.Resource/CallResource", ctx(backend_pb2.CallResourceRequest(path="echo"), q),
             backend_pb2.CallResourceResponse, True),
            ("/pluginv2.Stream/RunStream", ctx(backend_pb2.RunStreamRequest(path="count/1"), q),
             backend_pb2.StreamPacket, True),
            ("/pluginv2.Stream/SubscribeStream", ctx(backend_pb2.SubscribeStreamRequest(path="ok"), q),
             backend_pb2.SubscribeStreamResponse, False),
            ("/pluginv2.Stream/PublishStream", ctx(backend_pb2.PublishStreamRequest(path="ok"), q),
             backend_pb2.PublishStreamResponse, False),
            ("/pluginv2.AdmissionControl/ValidateAdmission", ctx(backend_pb2.AdmissionRequest(), q),
             backend_pb2.ValidationResponse, False),
            ("/pluginv2.ResourceConversion/ConvertObjects", ctx(backend_pb2.ConversionRequest(), q),
             backend_pb2.ConversionResponse, False),
        ]
        for path, req, resp, streaming in calls:
            with self.subTest(path=path):
                with self.assertRaises(grpc.RpcError) as caught:
                    if streaming:
                        list(stream(ch, path, req, resp))
                    else:
                        unary(ch, path, req, resp)
                self.assertEqual(caught.exception.code(), grpc.StatusCode.UNIMPLEMENTED)

        # Its data service has no chunked handler: one answer of status 501.
        req = ctx(backend_pb2.QueryChunkedDataRequest(), q)
        add_query(req, refId="A")
        msgs = list(stream(ch, "/pluginv2.Data/QueryChunkedData", req, backend_pb2.QueryChunkedDataResponse))
        self.assertEqual(len(msgs), 1)
        self.assertEqual((msgs[0].status, msgs[0].frame), (501, b""))
        self.assertEqual(plugin.shutdown(), 0)


if __name__ == "__main__":
    unittest.main()
