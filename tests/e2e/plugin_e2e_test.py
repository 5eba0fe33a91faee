"""End-to-end tests of the quillet-datasource plugin: each test starts the real executable as the
host does (environment, handshake line on standard output, gRPC over the announced socket) and
talks to it with generic gRPC calls built from the generated message classes.

Environment (set by tests/CMakeLists.txt):
  QUILLET_PLUGIN   the quillet-datasource executable
  PANIC_PLUGIN     the test plugin whose QueryData handler throws for the refId "boom"
  FRAMETOOL        the kit's frametool (reads the Arrow frames back)
  GENPROTO_PYTHON  the directory of the generated Python message modules
  EXPECT_STATIC    1 when the plugin must be one statically linked executable (not under sanitizers)
"""

import base64
import json
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.environ["GENPROTO_PYTHON"])

import grpc  # noqa: E402

import backend_pb2  # noqa: E402
from health.v1 import health_pb2  # noqa: E402
from plugin import grpc_controller_pb2  # noqa: E402
from reflection.v1 import reflection_pb2  # noqa: E402

QUILLET = os.environ["QUILLET_PLUGIN"]
PANIC_PLUGIN = os.environ["PANIC_PLUGIN"]
FRAMETOOL = os.environ["FRAMETOOL"]

REFUSAL = ("This binary is a plugin. These are not meant to be executed directly.\n"
           "Please execute the program that consumes these plugins, which will\n"
           "load any plugins automatically\n")
HEALTH_MESSAGE = "quillet datasource just works but does nothing"
NOTICE = "quillet query works. but not fully implemented"
MiB16 = 16 * 1024 * 1024


def with_context(request):
    """The request with the plugin context that the host sends with every call."""
    request.pluginContext.orgId = 1
    request.pluginContext.pluginId = "orvane-quillet-datasource"
    return request


def add_query(request, **fields):
    """Adds a query with a time range (the last hour), as the host always sends one."""
    q = request.queries.add(**fields)
    q.timeRange.toEpochMS = int(time.time() * 1000)
    q.timeRange.fromEpochMS = q.timeRange.toEpochMS - 3600 * 1000
    return q


def unary(channel, path, request, response_class, **kwargs):
    call = channel.unary_unary(path, request_serializer=type(request).SerializeToString,
                               response_deserializer=response_class.FromString)
    return call(request, timeout=kwargs.pop("timeout", 10), **kwargs)


class Plugin:
    """One plugin process started with the host's environment."""

    def __init__(self, binary=QUILLET, env=None, args=(), cookie="datasource"):
        self.dir = tempfile.mkdtemp(prefix="quillet-e2e-")
        e = {k: v for k, v in os.environ.items()
             if not k.startswith("PLUGIN_") and k != "orvane_plugin_type"}
        e["PLUGIN_PROTOCOL_VERSIONS"] = "2"
        e["PLUGIN_UNIX_SOCKET_DIR"] = self.dir
        if cookie is not None:
            e["orvane_plugin_type"] = cookie
        e.update(env or {})
        self.proc = subprocess.Popen([binary, *args], env=e, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._stderr = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        self.fields = None
        self.channels = []

    def _read_stderr(self):
        for line in iter(self.proc.stderr.readline, b""):
            with self._lock:
                self._stderr.append(line.decode("utf-8", "replace"))

    def stderr(self):
        with self._lock:
            return "".join(self._stderr)

    def logs(self):
        out = []
        for line in self.stderr().splitlines():
            if line.startswith("{"):
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
        return out

    def wait_log(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [entry for entry in self.logs() if predicate(entry)]
            if found:
                return found
            time.sleep(0.02)
        raise AssertionError("no such log entry; stderr:\n" + self.stderr())

    def handshake(self, timeout=10):
        fd = self.proc.stdout.fileno()
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError("no handshake line; stderr:\n" + self.stderr())
            chunk = os.read(fd, 1)
            if not chunk:
                raise AssertionError("stdout closed before the handshake; stderr:\n" + self.stderr())
            line += chunk
        self.fields = line.decode()[:-1].split("|")
        return self.fields

    def channel(self, credentials=None, options=()):
        target = "unix:" + self.fields[3]
        ch = (grpc.secure_channel(target, credentials, options=options) if credentials
              else grpc.insecure_channel(target, options=options))
        self.channels.append(ch)
        return ch

    def shutdown(self):
        try:
            unary(self.channel(), "/plugin.GRPCController/Shutdown", grpc_controller_pb2.Empty(),
                  grpc_controller_pb2.Empty, timeout=5)
        except grpc.RpcError:
            pass  # the server stops at once and may cancel this very call
        return self.proc.wait(timeout=10)

    def close(self):
        for ch in self.channels:
            ch.close()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class PluginTest(unittest.TestCase):
    def start(self, **kwargs):
        plugin = Plugin(**kwargs)
        self.addCleanup(plugin.close)
        return plugin

    def serving(self, **kwargs):
        plugin = self.start(**kwargs)
        plugin.handshake()
        return plugin


class StartTest(PluginTest):
    @unittest.skipUnless(os.environ.get("EXPECT_STATIC") == "1" and shutil.which("file"), "sanitizer build")
    def test_statically_linked(self):
        out = subprocess.run(["file", "-L", QUILLET], check=True, capture_output=True, text=True).stdout
        self.assertIn("statically linked", out)

    def test_refuses_to_run_without_the_host(self):
        for cookie in (None, "", "datasourcex", "app"):
            with self.subTest(cookie=cookie):
                plugin = self.start(cookie=cookie)
                self.assertEqual(plugin.proc.wait(timeout=10), 1)
                self.assertEqual(plugin.proc.stdout.read(), b"")
                plugin._reader.join(timeout=5)
                err = plugin.stderr()
                self.assertTrue(err.endswith(REFUSAL), err)
                self.assertEqual([e["@message"] for e in plugin.logs()], ["Serving plugin"])

    def test_handshake_line(self):
        cases = [
            ({}, ()),
            ({}, ("--help", "serve", "-x")),  # arguments are ignored
            # Set at all, the variable adds the seventh field; "false" still serves plainly (the
            # multiplexed mode has tests of its own, mux_e2e_test.py).
            ({"PLUGIN_MULTIPLEX_GRPC": "false"}, ()),
            ({"PLUGIN_PROTOCOL_VERSIONS": "3,x"}, ()),
            ({"PLUGIN_PROTOCOL_VERSIONS": ""}, ()),
        ]
        for env, args in cases:
            with self.subTest(env=env, args=args):
                plugin = self.serving(env=env, args=args)
                f = plugin.fields
                self.assertEqual(len(f), 7 if "PLUGIN_MULTIPLEX_GRPC" in env else 6, f)
                self.assertEqual(f[0:3], ["1", "2", "unix"])
                self.assertEqual(os.path.dirname(f[3]), plugin.dir)
                self.assertTrue(stat.S_ISSOCK(os.stat(f[3]).st_mode))
                self.assertEqual(f[4:6], ["grpc", ""])
                self.assertEqual(f[6:], ["true"] if "PLUGIN_MULTIPLEX_GRPC" in env else [])
                if env.get("PLUGIN_PROTOCOL_VERSIONS") == "3,x":
                    plugin.wait_log(lambda e: e["@message"] == "plugin address")
                    self.assertIn('server sent invalid plugin version "x"\n', plugin.stderr())
                    self.assertNotIn('"3"', plugin.stderr())
                self.assertEqual(plugin.shutdown(), 0)

    def test_socket_group_and_mode(self):
        plugin = self.serving(env={"PLUGIN_UNIX_SOCKET_GROUP": "0"})
        st = os.stat(plugin.fields[3])
        self.assertEqual(st.st_gid, 0)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o660)

    def test_unusable_socket_directory_ends_without_handshake(self):
        plugin = self.start(env={"PLUGIN_UNIX_SOCKET_DIR": "/nonexistent/quillet"})
        self.assertEqual(plugin.proc.wait(timeout=10), 0)
        self.assertEqual(plugin.proc.stdout.read(), b"")
        plugin.wait_log(lambda e: e["@message"] == "plugin init error" and e["@level"] == "error")

    def test_shutdown_removes_socket_and_exits_0(self):
        plugin = self.serving()
        path = plugin.fields[3]
        self.assertTrue(os.path.exists(path))
        self.assertEqual(plugin.shutdown(), 0)
        self.assertFalse(os.path.exists(path))
        plugin._reader.join(timeout=5)
        self.assertEqual(plugin.logs()[-1]["@message"], "Plugin server exited")

    def test_interrupts_are_counted_and_ignored(self):
        plugin = self.serving()
        for count in (1, 2):
            plugin.proc.send_signal(signal.SIGINT)
            plugin.wait_log(lambda e, c=count: e["@message"] == "plugin received interrupt signal, ignoring"
                            and e.get("count") == c)
        self.assertIsNone(plugin.proc.poll())
        resp = unary(plugin.channel(), "/pluginv2.Diagnostics/CheckHealth", with_context(backend_pb2.CheckHealthRequest()),
                     backend_pb2.CheckHealthResponse)
        self.assertEqual(resp.message, HEALTH_MESSAGE)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class MutualTLSTest(PluginTest):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quillet-tls-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "client.key", "-out", "client.pem", "-days", "1", "-subj", "/CN=host-client",
                cwd=self.tmp)
        with open(os.path.join(self.tmp, "client.pem"), "rb") as f:
            self.client_pem = f.read()
        with open(os.path.join(self.tmp, "client.key"), "rb") as f:
            self.client_key = f.read()
        # A certificate the plugin was not told about.
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "other.key", "-out", "other.pem", "-days", "1", "-subj", "/CN=stranger",
                cwd=self.tmp)

    def server_pem(self, field):
        self.assertNotIn("=", field)
        der = base64.b64decode(field + "=" * (-len(field) % 4))
        out = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject", "-ext",
                              "subjectAltName"], input=der, check=True, capture_output=True).stdout.decode()
        self.assertIn("CN = localhost", out)
        self.assertIn("DNS:localhost", out)
        pem = subprocess.run(["openssl", "x509", "-inform", "DER"], input=der, check=True,
                             capture_output=True).stdout
        return pem

    def health(self, plugin, credentials):
        return unary(plugin.channel(credentials), "/pluginv2.Diagnostics/CheckHealth",
                     with_context(backend_pb2.CheckHealthRequest()), backend_pb2.CheckHealthResponse, timeout=5)

    def test_client_from_pool_accepted_others_refused(self):
        plugin = self.serving(env={"PLUGIN_CLIENT_CERT": self.client_pem.decode()})
        self.assertNotEqual(plugin.fields[5], "")
        root = self.server_pem(plugin.fields[5])

        good = grpc.ssl_channel_credentials(root_certificates=root, private_key=self.client_key,
                                            certificate_chain=self.client_pem)
        self.assertEqual(self.health(plugin, good).message, HEALTH_MESSAGE)

        with open(os.path.join(self.tmp, "other.pem"), "rb") as f:
            other_pem = f.read()
        with open(os.path.join(self.tmp, "other.key"), "rb") as f:
            other_key = f.read()
        for name, creds in [
            ("no client certificate", grpc.ssl_channel_credentials(root_certificates=root)),
            ("certificate not in the pool", grpc.ssl_channel_credentials(
                root_certificates=root, private_key=other_key, certificate_chain=other_pem)),
        ]:
            with self.subTest(name):
                with self.assertRaises(grpc.RpcError) as caught:
                    self.health(plugin, creds)
                self.assertEqual(caught.exception.code(), grpc.StatusCode.UNAVAILABLE)
        # A plaintext client gets nowhere either.
        with self.assertRaises(grpc.RpcError):
            self.health(plugin, None)


class ServicesTest(PluginTest):
    @classmethod
    def setUpClass(cls):
        cls.plugin = Plugin()
        cls.plugin.handshake()
        cls.ch = cls.plugin.channel(options=[("grpc.max_receive_message_length", -1)])

    @classmethod
    def tearDownClass(cls):
        cls.plugin.close()

    def test_health_service(self):
        for service, serving in [("", True), ("plugin", True), ("pluginv2.Data", False)]:
            with self.subTest(service=service):
                req = health_pb2.HealthCheckRequest(service=service)
                if serving:
                    resp = unary(self.ch, "/grpc.health.v1.Health/Check", req, health_pb2.HealthCheckResponse)
                    self.assertEqual(resp.status, health_pb2.HealthCheckResponse.SERVING)
                else:
                    with self.assertRaises(grpc.RpcError) as caught:
                        unary(self.ch, "/grpc.health.v1.Health/Check", req, health_pb2.HealthCheckResponse)
                    self.assertEqual(caught.exception.code(), grpc.StatusCode.NOT_FOUND)
                    self.assertEqual(caught.exception.details(), "unknown service")

    def test_reflection_lists_services(self):
        call = self.ch.stream_stream("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                                     request_serializer=reflection_pb2.ServerReflectionRequest.SerializeToString,
                                     response_deserializer=reflection_pb2.ServerReflectionResponse.FromString)
        responses = list(call(iter([reflection_pb2.ServerReflectionRequest(list_services="")]), timeout=10))
        names = {s.name for s in responses[0].list_services_response.service}
        self.assertEqual(names, {
            "pluginv2.Diagnostics", "pluginv2.Data", "grpc.health.v1.Health",
            "grpc.reflection.v1.ServerReflection", "grpc.reflection.v1alpha.ServerReflection",
            "plugin.GRPCBroker", "plugin.GRPCController", "plugin.GRPCStdio"})

    def test_check_health(self):
        resp = unary(self.ch, "/pluginv2.Diagnostics/CheckHealth", with_context(backend_pb2.CheckHealthRequest()),
                     backend_pb2.CheckHealthResponse)
        self.assertEqual(resp.status, backend_pb2.CheckHealthResponse.OK)
        self.assertEqual(resp.message, HEALTH_MESSAGE)
        self.assertEqual(resp.jsonDetails, b"")

    def query(self, fmt):
        req = with_context(backend_pb2.QueryDataRequest(format=fmt))
        add_query(req, refId="A", queryType="range")
        add_query(req, refId="B", queryType="")
        add_query(req, refId="", queryType="unnamed")  # answered under the empty key
        return unary(self.ch, "/pluginv2.Data/QueryData", req, backend_pb2.QueryDataResponse)

    def check_frame(self, doc, ref_id, name):
        schema = doc["schema"]
        self.assertEqual(schema.get("name", ""), name)
        self.assertEqual(schema.get("refId", ""), ref_id)
        # One non-nullable text field.
        self.assertEqual(schema["fields"], [{"name": "response", "type": "string", "typeInfo": {"frame": "string"}}])
        self.assertEqual(schema["meta"]["notices"], [{"severity": "info", "text": NOTICE}])
        self.assertEqual(doc["data"]["values"], [["quillet response"]])

    def test_query_data_arrow(self):
        resp = self.query(backend_pb2.ARROW)
        self.assertEqual(sorted(resp.responses), ["", "A", "B"])
        for ref_id, name in [("A", "range"), ("B", ""), ("", "unnamed")]:
            answer = resp.responses[ref_id]
            self.assertEqual(answer.error, "")
            self.assertEqual(answer.status, 200)
            self.assertEqual(len(answer.frames), 1)
            frame = answer.frames[0]
            self.assertTrue(frame.startswith(b"ARROW1\0\0") and frame.endswith(b"ARROW1"))
            out = subprocess.run([FRAMETOOL, "from-arrow"], input=frame, check=True, capture_output=True)
            self.check_frame(json.loads(out.stdout), ref_id, name)

    def test_query_data_json(self):
        resp = self.query(backend_pb2.JSON)
        for ref_id, name in [("A", "range"), ("B", ""), ("", "unnamed")]:
            answer = resp.responses[ref_id]
            self.assertEqual(answer.status, 200)
            self.assertEqual(answer.format, backend_pb2.JSON)
            self.check_frame(json.loads(answer.frames[0]), ref_id, name)

    def test_request_over_16MiB_is_refused(self):
        req = with_context(backend_pb2.QueryDataRequest())
        q = add_query(req, refId="A")
        q.json = b"x" * MiB16
        self.assertGreater(req.ByteSize(), MiB16)
        with self.assertRaises(grpc.RpcError) as caught:
            unary(self.ch, "/pluginv2.Data/QueryData", req, backend_pb2.QueryDataResponse)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)
        # Just under the limit is served.
        q.json = b"x" * (MiB16 - 64)
        self.assertLessEqual(req.ByteSize(), MiB16)
        self.assertEqual(sorted(unary(self.ch, "/pluginv2.Data/QueryData", req,
                                      backend_pb2.QueryDataResponse).responses), ["A"])

    def test_unregistered_service_is_unimplemented(self):
        with self.assertRaises(grpc.RpcError) as caught:
            unary(self.ch, "/pluginv2.Resource/CallResource", backend_pb2.CallResourceRequest(),
                  backend_pb2.CallResourceResponse)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.UNIMPLEMENTED)


class MetricsTest(PluginTest):
    def test_metrics_after_one_health_check(self):
        plugin = self.serving()
        ch = plugin.channel()
        unary(ch, "/pluginv2.Diagnostics/CheckHealth", with_context(backend_pb2.CheckHealthRequest()),
              backend_pb2.CheckHealthResponse)
        resp = unary(ch, "/pluginv2.Diagnostics/CollectMetrics", backend_pb2.CollectMetricsRequest(),
                     backend_pb2.CollectMetricsResponse)
        text = resp.metrics.prometheus.decode()
        labels = 'grpc_method="CheckHealth",grpc_service="pluginv2.Diagnostics",grpc_type="unary"'
        for line in [
            "grpc_server_started_total{%s} 1" % labels,
            'grpc_server_handled_total{grpc_code="OK",%s} 1' % labels,
            "grpc_server_msg_received_total{%s} 1" % labels,
            "grpc_server_msg_sent_total{%s} 1" % labels,
            "grpc_server_handling_seconds_count{%s} 1" % labels,
            'grpc_server_handling_seconds_bucket{%s,le="+Inf"} 1' % labels,
            "# TYPE grpc_server_handling_seconds histogram",
            "# HELP grpc_server_started_total Total number of RPCs started on the server.",
        ]:
            self.assertIn(line + "\n", text)
        # Nothing of QueryData before its first call.
        self.assertNotIn('grpc_method="QueryData"', text)
        if shutil.which("promtool"):
            check = subprocess.run(["promtool", "check", "metrics"], input=resp.metrics.prometheus,
                                   capture_output=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)


class RecoveryTest(PluginTest):
    def test_failing_handler_ends_only_its_call(self):
        plugin = self.serving(binary=PANIC_PLUGIN)
        ch = plugin.channel()
        req = with_context(backend_pb2.QueryDataRequest())
        add_query(req, refId="boom")
        with self.assertRaises(grpc.RpcError) as caught:
            unary(ch, "/pluginv2.Data/QueryData", req, backend_pb2.QueryDataResponse)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.UNKNOWN)
        self.assertEqual(caught.exception.details(), "panic triggered: query handler failed on purpose")
        entries = plugin.wait_log(lambda e: e["@message"] == "panic triggered")
        self.assertEqual(len(entries), 1)
        self.assertEqual(entries[0]["@level"], "error")
        self.assertEqual(entries[0]["error"], "query handler failed on purpose")
        self.assertTrue(entries[0]["stack"])

        # The next call is served normally, and the failed one was counted as Unknown.
        ok = with_context(backend_pb2.QueryDataRequest())
        add_query(ok, refId="A")
        self.assertEqual(sorted(unary(ch, "/pluginv2.Data/QueryData", ok, backend_pb2.QueryDataResponse).responses),
                         ["A"])
        text = unary(ch, "/pluginv2.Diagnostics/CollectMetrics", backend_pb2.CollectMetricsRequest(),
                     backend_pb2.CollectMetricsResponse).metrics.prometheus.decode()
        labels = 'grpc_method="QueryData",grpc_service="pluginv2.Data",grpc_type="unary"'
        self.assertIn('grpc_server_handled_total{grpc_code="Unknown",%s} 1\n' % labels, text)
        self.assertIn('grpc_server_handled_total{grpc_code="OK",%s} 1\n' % labels, text)
        self.assertEqual(plugin.shutdown(), 0)

    def test_logged_stack_is_the_throw_and_concurrent_failures_share_the_symbolizer(self):
        """The stack begins where the handler threw; 20 failing calls at once cost about what one does
        (each once read the debug information anew: +1.2 GiB)."""
        def rss_mib(pid):
            with open("/proc/%d/status" % pid) as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024

        def fail(ch):
            req = with_context(backend_pb2.QueryDataRequest())
            add_query(req, refId="boom")
            with self.assertRaises(grpc.RpcError):
                unary(ch, "/pluginv2.Data/QueryData", req, backend_pb2.QueryDataResponse, timeout=60)

        growth = {}
        for n in (1, 20):
            plugin = self.serving(binary=PANIC_PLUGIN)
            ch = plugin.channel()
            before = rss_mib(plugin.proc.pid)
            callers = [threading.Thread(target=fail, args=(ch,)) for _ in range(n)]
            for c in callers:
                c.start()
            for c in callers:
                c.join()
            growth[n] = rss_mib(plugin.proc.pid) - before
            entries = plugin.wait_log(lambda e: e["@message"] == "panic triggered")
            first = entries[0]["stack"].splitlines()[0]
            self.assertIn("failingQueries::QueryData(", first)
            self.assertIn("panic_plugin.cc:", first)
        if os.environ.get("EXPECT_STATIC") == "1":  # sanitizer runtimes keep freed memory aside
            self.assertLess(growth[20] - growth[1], 16, growth)


if __name__ == "__main__":
    unittest.main()
