"""End-to-end tests of the multiplexed mode ("PLUGIN_MULTIPLEX_GRPC"): the host's side of the
stream-multiplexing session is written here from the protocol notes (12-byte big-endian frame
header; data, window update, ping and go away; SYN/ACK/FIN/RST; 256 KiB windows per stream and
direction), and every stream it opens is bridged to a local socket on which Python's grpcio speaks
plain gRPC or mutual TLS, as the host's plugin client does.

Environment (set by tests/CMakeLists.txt): EXAMPLE_PLUGIN, and those of plugin_e2e_test.py, whose
plugin starter is reused.
"""

import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from example_e2e_test import HttpBackend
from plugin_e2e_test import Plugin, add_query, openssl, unary

import grpc

import backend_pb2
from health.v1 import health_pb2
from plugin import grpc_controller_pb2
from reflection.v1 import reflection_pb2

EXAMPLE = os.environ["EXAMPLE_PLUGIN"]
PLUGIN_ID = "orvane-example-datasource"

DATA, WINDOW, PING, GOAWAY = 0, 1, 2, 3
SYN, ACK, FIN, RST = 1, 2, 4, 8
WINDOW_SIZE = 262144
HEADER = struct.Struct(">BBHII")


BACKEND = None  # the example's HTTP back end, for its health checks and queries


def setUpModule():
    global BACKEND
    BACKEND = HttpBackend()


def tearDownModule():
    BACKEND.close()


def ctx(request):
    request.pluginContext.orgId = 1
    request.pluginContext.pluginId = PLUGIN_ID
    request.pluginContext.dataSourceInstanceSettings.id = 1
    request.pluginContext.dataSourceInstanceSettings.uid = "mux"
    request.pluginContext.dataSourceInstanceSettings.url = BACKEND.url
    return request


class HostStream:
    """One stream of the session, bridged to one local connection of a gRPC channel."""

    def __init__(self, host, sid, conn):
        self.host, self.id, self.conn = host, sid, conn
        self.cv = threading.Condition()
        self.send_window = WINDOW_SIZE  # bytes we may still send
        self.incoming = []              # payloads for the local end; None once the plugin sent FIN
        self.frozen = False             # while set, nothing reaches the local end: a slow reader
        self.reset = False

    def start(self):
        threading.Thread(target=self._to_plugin, daemon=True).start()
        threading.Thread(target=self._to_local, daemon=True).start()

    def _to_plugin(self):
        while True:
            with self.cv:
                self.cv.wait_for(lambda: self.send_window > 0 or self.reset)
                if self.reset:
                    return
                want = min(self.send_window, 16384)
            try:
                chunk = self.conn.recv(want)
            except OSError:
                chunk = b""
            if not chunk:
                self.host.send(WINDOW, FIN, self.id, 0)
                return
            with self.cv:
                self.send_window -= len(chunk)
            self.host.send(DATA, 0, self.id, len(chunk), chunk)

    def _to_local(self):
        consumed = 0
        while True:
            with self.cv:
                self.cv.wait_for(lambda: (self.incoming and not self.frozen) or self.reset)
                if self.reset:
                    return
                payload = self.incoming.pop(0)
            if payload is None:
                try:
                    self.conn.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                self.conn.sendall(payload)
            except OSError:
                return
            consumed += len(payload)
            if consumed >= WINDOW_SIZE // 2:
                self.host.send(WINDOW, 0, self.id, consumed)
                consumed = 0

    def on_frame(self, ftype, flags, length, payload):
        with self.cv:
            if flags & RST:
                self.reset = True
                # shutdown first: a close alone waits for the thread blocked in recv
                try:
                    self.conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self.conn.close()
            elif ftype == WINDOW:
                self.send_window += length
            elif payload:
                self.incoming.append(payload)
            if flags & FIN:
                self.incoming.append(None)
            self.cv.notify_all()

    def set_frozen(self, frozen):
        with self.cv:
            self.frozen = frozen
            self.cv.notify_all()


class MuxHost:
    """The host's side of the session over the plugin's socket."""

    def __init__(self, path, answer_pings=True, read=True):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.answer_pings = answer_pings
        self.wlock = threading.Lock()
        self.cv = threading.Condition()
        self.streams = {}
        self.frames = []  # every frame received: (type, flags, id, length)
        self.next_id = 1
        self.closed = False
        self.dir = tempfile.mkdtemp(prefix="mux-host-")
        self.listeners = []
        if read:
            threading.Thread(target=self._read, daemon=True).start()

    def close(self):
        for listener in self.listeners:
            listener.close()
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def send(self, ftype, flags, sid, length, payload=b"", version=0):
        with self.wlock:
            try:
                self.sock.sendall(HEADER.pack(version, ftype, flags, sid, length) + payload)
            except OSError:
                pass  # the session has ended; what went wrong shows in the frames and the plugin's log

    def _recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def _read(self):
        try:
            while True:
                header = self._recv_exact(HEADER.size)
                if header is None:
                    break
                _, ftype, flags, sid, length = HEADER.unpack(header)
                payload = b""
                if ftype == DATA and length:
                    payload = self._recv_exact(length)
                    if payload is None:
                        break
                if ftype == PING and flags & SYN and self.answer_pings:
                    self.send(PING, ACK, 0, length)
                with self.cv:
                    self.frames.append((ftype, flags, sid, length))
                    stream = self.streams.get(sid)
                    self.cv.notify_all()
                if stream is not None and ftype in (DATA, WINDOW):
                    stream.on_frame(ftype, flags, length, payload)
        except OSError:
            pass
        with self.cv:
            self.closed = True
            self.cv.notify_all()

    def wait_frame(self, predicate, timeout=10):
        with self.cv:
            ok = self.cv.wait_for(lambda: any(predicate(*f) for f in self.frames), timeout)
            assert ok, "no such frame; got %r" % self.frames[-20:]
            return next(f for f in self.frames if predicate(*f))

    def go_away_code(self, timeout=10):
        return self.wait_frame(lambda t, fl, s, n: t == GOAWAY, timeout)[3]

    def open_raw(self):
        """Opens a stream that no local connection backs; gives its id."""
        with self.cv:  # ids go out in the order they are given: the plugin wants them growing
            sid = self.next_id
            self.next_id += 2
            self.send(WINDOW, SYN, sid, 0)
        return sid

    def _accept(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with self.cv:
                sid = self.next_id
                self.next_id += 2
                stream = self.streams[sid] = HostStream(self, sid, conn)
                self.send(WINDOW, SYN, sid, 0)
            stream.start()  # its data goes out only after its SYN

    def channel(self, credentials=None):
        """A gRPC channel whose connections each become one stream of the session."""
        path = os.path.join(self.dir, "c%d" % len(self.listeners))
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(16)
        self.listeners.append(listener)
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()
        target = "unix:" + path
        # One channel per stream: grpcio would otherwise share one connection between channels.
        options = [("grpc.use_local_subchannel_pool", 1)]
        if credentials is not None:
            return grpc.secure_channel(target, credentials, options=options)
        return grpc.insecure_channel(target, options=options)

    def stream_of_channel(self, index):
        with self.cv:
            return self.streams[sorted(self.streams)[index]]


class MuxTest(unittest.TestCase):
    def start(self, env=None, binary=EXAMPLE):
        e = {"PLUGIN_MULTIPLEX_GRPC": "true"}
        e.update(env or {})
        plugin = Plugin(binary=binary, env=e)
        self.addCleanup(plugin.close)
        fields = plugin.handshake()
        self.assertEqual(len(fields), 7)
        self.assertEqual(fields[6], "true")
        return plugin

    def host(self, plugin, **kw):
        host = MuxHost(plugin.fields[3], **kw)
        self.addCleanup(host.close)
        return host

    def expect_plugin_stops(self, plugin, error_text=None):
        self.assertEqual(plugin.proc.wait(timeout=10), 0)
        self.assertFalse(os.path.exists(plugin.fields[3]))
        errors = [e for e in plugin.logs() if e.get("@level") == "error"]
        if error_text is None:
            self.assertEqual(errors, [])
        else:
            self.assertEqual(len(errors), 1, plugin.stderr())
            self.assertEqual(errors[0]["@message"], "multiplexed session failed")
            self.assertIn(error_text, errors[0]["error"])


class ServingTest(MuxTest):
    maxDiff = None

    def calls_over_streams(self, plugin, host, credentials=None):
        channels = [host.channel(credentials) for _ in range(4)]
        results, failures = {}, []

        def run(name, fn):
            try:
                results[name] = fn()
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append((name, e))

        def query():
            req = ctx(backend_pb2.QueryDataRequest())
            for ref in ("A", "B"):
                add_query(req, refId=ref)
            return sorted(unary(channels[1], "/pluginv2.Data/QueryData", req, backend_pb2.QueryDataResponse).responses)

        calls = {
            "health": lambda: unary(channels[0], "/grpc.health.v1.Health/Check",
                                    health_pb2.HealthCheckRequest(service="plugin"),
                                    health_pb2.HealthCheckResponse).status,
            "query": query,
            "stream": lambda: len(list(channels[2].unary_stream(
                "/pluginv2.Stream/RunStream", request_serializer=backend_pb2.RunStreamRequest.SerializeToString,
                response_deserializer=backend_pb2.StreamPacket.FromString)(
                    ctx(backend_pb2.RunStreamRequest(path="count/500")), timeout=20))),
            "check": lambda: unary(channels[3], "/pluginv2.Diagnostics/CheckHealth",
                                   ctx(backend_pb2.CheckHealthRequest()), backend_pb2.CheckHealthResponse).status,
            # Every service of the server is there, the plugin-process ones included.
            "services": lambda: {s.name for s in list(channels[0].stream_stream(
                "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                request_serializer=reflection_pb2.ServerReflectionRequest.SerializeToString,
                response_deserializer=reflection_pb2.ServerReflectionResponse.FromString)(
                    iter([reflection_pb2.ServerReflectionRequest(list_services="")]), timeout=10))[0]
                .list_services_response.service} >= {
                    "pluginv2.Data", "pluginv2.Stream", "grpc.health.v1.Health", "plugin.GRPCBroker",
                    "plugin.GRPCController", "plugin.GRPCStdio", "grpc.reflection.v1alpha.ServerReflection"},
        }
        threads = [threading.Thread(target=run, args=item) for item in calls.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        with host.cv:
            recent = host.frames[-30:]
        self.assertEqual(failures, [], "frames %r, streams %r, plugin log:\n%s" % (
            recent, sorted(host.streams), plugin.stderr()))
        self.assertEqual(results, {"health": health_pb2.HealthCheckResponse.SERVING, "query": ["A", "B"],
                                   "stream": 500, "check": backend_pb2.CheckHealthResponse.OK, "services": True})
        self.assertGreaterEqual(len(host.streams), 4)
        try:
            unary(host.channel(credentials), "/plugin.GRPCController/Shutdown", grpc_controller_pb2.Empty(),
                  grpc_controller_pb2.Empty, timeout=5)
        except grpc.RpcError:
            pass  # the server stops at once and may cancel this very call
        self.assertEqual(host.go_away_code(), 0)
        self.expect_plugin_stops(plugin)
        for ch in channels:
            ch.close()

    def test_calls_over_several_streams_at_once(self):
        plugin = self.start()
        self.calls_over_streams(plugin, self.host(plugin))

    def test_each_stream_has_its_own_mutual_tls(self):
        tmp = tempfile.mkdtemp(prefix="mux-tls-")
        self.addCleanup(shutil.rmtree, tmp, True)
        for name in ("client", "other"):
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", name + ".key", "-out", name + ".pem", "-days", "1", "-subj", "/CN=" + name, cwd=tmp)
        def read(name):
            with open(os.path.join(tmp, name), "rb") as f:
                return f.read()
        plugin = self.start(env={"PLUGIN_CLIENT_CERT": read("client.pem").decode()})
        field = plugin.fields[5]
        der = base64.b64decode(field + "=" * (-len(field) % 4))
        root = subprocess.run(["openssl", "x509", "-inform", "DER"], input=der, check=True,
                              capture_output=True).stdout
        host = self.host(plugin)
        # A stranger's certificate fails its own stream's handshake; the session goes on.
        stranger = grpc.ssl_channel_credentials(root_certificates=root, private_key=read("other.key"),
                                                certificate_chain=read("other.pem"))
        with self.assertRaises(grpc.RpcError) as caught:
            unary(host.channel(stranger), "/grpc.health.v1.Health/Check", health_pb2.HealthCheckRequest(),
                  health_pb2.HealthCheckResponse, timeout=3)
        # (With TLS 1.3 the client may count its handshake done before the plugin refuses it, and
        # then try again until the deadline.)
        self.assertIn(caught.exception.code(), (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.DEADLINE_EXCEEDED))
        good = grpc.ssl_channel_credentials(root_certificates=root, private_key=read("client.key"),
                                            certificate_chain=read("client.pem"))
        self.calls_over_streams(plugin, host, good)

    def test_a_slow_reader_stalls_only_its_own_stream(self):
        plugin = self.start()
        host = self.host(plugin)
        slow = host.channel()
        # The first channel's stream: wait until it is open, then stop reading it.
        unary(slow, "/grpc.health.v1.Health/Check", health_pb2.HealthCheckRequest(), health_pb2.HealthCheckResponse)
        stream = host.stream_of_channel(0)
        got = []
        call = slow.unary_stream("/pluginv2.Stream/RunStream",
                                 request_serializer=backend_pb2.RunStreamRequest.SerializeToString,
                                 response_deserializer=backend_pb2.StreamPacket.FromString)
        reader = threading.Thread(target=lambda: got.extend(
            call(ctx(backend_pb2.RunStreamRequest(path="count/20000")), timeout=30)))
        reader.start()
        # Wait until the plugin has filled the stream's window, then stop reading it.
        host.wait_frame(lambda t, fl, s, n: t == DATA and s == stream.id and n > 1000)
        stream.set_frozen(True)
        time.sleep(0.3)
        fast = host.channel()
        for _ in range(3):
            self.assertEqual(unary(fast, "/pluginv2.Diagnostics/CheckHealth", ctx(backend_pb2.CheckHealthRequest()),
                                   backend_pb2.CheckHealthResponse, timeout=5).status,
                             backend_pb2.CheckHealthResponse.OK)
        self.assertTrue(reader.is_alive())
        stream.set_frozen(False)
        reader.join(30)
        self.assertEqual(len(got), 20000)
        self.assertEqual(json.loads(got[-1].data)["data"]["values"], [[19999]])


class ModeTest(MuxTest):
    def test_only_true_texts_turn_the_mode_on(self):
        for value, multiplexed in (("false", False), ("0", False), ("yes", False), ("1", True), ("TRUE", True)):
            with self.subTest(value=value):
                plugin = Plugin(binary=EXAMPLE, env={"PLUGIN_MULTIPLEX_GRPC": value})
                self.addCleanup(plugin.close)
                self.assertEqual(plugin.handshake()[6:], ["true"])
                if multiplexed:
                    host = self.host(plugin)
                    status = unary(host.channel(), "/grpc.health.v1.Health/Check", health_pb2.HealthCheckRequest(),
                                   health_pb2.HealthCheckResponse).status
                else:
                    status = unary(plugin.channel(), "/grpc.health.v1.Health/Check",
                                   health_pb2.HealthCheckRequest(), health_pb2.HealthCheckResponse).status
                self.assertEqual(status, health_pb2.HealthCheckResponse.SERVING)

    def test_socket_directory_too_long_for_a_private_socket_beside_it(self):
        # The announced socket still fits the directory; the gRPC server's private one goes elsewhere.
        base = tempfile.mkdtemp(prefix="mux-long-")
        self.addCleanup(shutil.rmtree, base, True)
        deep = os.path.join(base, "d" * (89 - len(base) - 1))
        os.mkdir(deep)
        plugin = self.start(env={"PLUGIN_UNIX_SOCKET_DIR": deep})
        self.assertEqual(os.path.dirname(plugin.fields[3]), deep)
        host = self.host(plugin)
        self.assertEqual(unary(host.channel(), "/grpc.health.v1.Health/Check", health_pb2.HealthCheckRequest(),
                               health_pb2.HealthCheckResponse).status, health_pb2.HealthCheckResponse.SERVING)

    def test_no_session_within_the_wait_stops_the_plugin(self):
        plugin = self.start(env={"ORVANE_PLUGIN_MUX_SESSION_WAIT_MS": "200"})
        self.expect_plugin_stops(plugin, "timed out waiting for connection to be established")


class SessionFaultTest(MuxTest):
    """Each fault of the host's side, with what the plugin does about it."""

    def test_protocol_faults_end_the_session_with_code_1(self):
        def open_then_overrun(host):
            sid = host.open_raw()
            host.wait_frame(lambda t, fl, s, n: s == sid and fl & ACK)
            host.send(DATA, 0, sid, WINDOW_SIZE + 1, b"x" * 64)

        cases = [
            ("unknown type", lambda host: host.send(7, 0, 0, 0), "unknown frame type 7"),
            ("bad version", lambda host: host.send(PING, SYN, 0, 1, version=1), "unsupported frame version 1"),
            ("window overrun", open_then_overrun, "past a window of 262144"),
            ("even stream id", lambda host: host.send(WINDOW, SYN, 2, 0), "out of order"),
        ]
        for name, fault, text in cases:
            with self.subTest(name):
                plugin = self.start()
                host = self.host(plugin)
                fault(host)
                self.assertEqual(host.go_away_code(), 1)
                self.expect_plugin_stops(plugin, text)

    def test_unanswered_ping_ends_the_session_with_code_2(self):
        plugin = self.start(env={"ORVANE_PLUGIN_MUX_KEEPALIVE_MS": "100", "ORVANE_PLUGIN_MUX_WRITE_TIMEOUT_MS": "300"})
        host = self.host(plugin, answer_pings=False)
        self.assertEqual(host.go_away_code(), 2)
        self.expect_plugin_stops(plugin, "keep-alive ping not answered")

    def test_a_peer_that_stops_reading_ends_the_session(self):
        plugin = self.start(env={"ORVANE_PLUGIN_MUX_WRITE_TIMEOUT_MS": "300"})
        host = self.host(plugin, read=False)
        # Each ping asks for an answer that we never read: once the socket and the plugin's bounded
        # queue are full, the plugin reads no more, and the write time-out ends the session.
        host.sock.settimeout(5)
        ping = HEADER.pack(0, PING, SYN, 0, 1) * 4096
        try:
            for _ in range(100):
                host.sock.sendall(ping)
        except OSError:
            pass  # the plugin has stopped reading, or the session has ended
        self.expect_plugin_stops(plugin, "peer took no data for the write time-out")

    def test_answered_pings_keep_the_session(self):
        plugin = self.start(env={"ORVANE_PLUGIN_MUX_KEEPALIVE_MS": "50", "ORVANE_PLUGIN_MUX_WRITE_TIMEOUT_MS": "300"})
        host = self.host(plugin)
        time.sleep(0.6)
        with host.cv:
            pings = [f for f in host.frames if f[0] == PING and f[1] & SYN]
        self.assertGreater(len(pings), 3)
        self.assertEqual(len(set(f[3] for f in pings)), len(pings))  # each ping has its own value
        self.assertIsNone(plugin.proc.poll())

    def test_reset_mid_call_ends_only_that_stream(self):
        plugin = self.start()
        host = self.host(plugin)
        ch = host.channel()
        call = ch.unary_stream("/pluginv2.Stream/RunStream",
                               request_serializer=backend_pb2.RunStreamRequest.SerializeToString,
                               response_deserializer=backend_pb2.StreamPacket.FromString)(
                                   ctx(backend_pb2.RunStreamRequest(path="ticker")), timeout=20)
        next(call)
        stream = host.stream_of_channel(0)
        host.send(WINDOW, RST, stream.id, 0)
        stream.on_frame(WINDOW, RST, 0, b"")
        with self.assertRaises(grpc.RpcError):
            for _ in call:
                pass
        # The session and the other streams go on; data for the reset stream is dropped.
        host.send(DATA, 0, stream.id, 5, b"stale")
        self.assertEqual(unary(host.channel(), "/grpc.health.v1.Health/Check", health_pb2.HealthCheckRequest(),
                               health_pb2.HealthCheckResponse).status, health_pb2.HealthCheckResponse.SERVING)
        self.assertIsNone(plugin.proc.poll())
        with host.cv:
            self.assertFalse(any(f[0] == GOAWAY for f in host.frames))

    def test_streams_past_the_backlog_are_reset(self):
        plugin = self.start()
        host = self.host(plugin)
        ids = [host.open_raw() for _ in range(257)]
        host.wait_frame(lambda t, fl, s, n: s == ids[-1] and fl & RST)
        with host.cv:
            acked = {s for t, fl, s, n in host.frames if fl & ACK and t == WINDOW}
        self.assertEqual(acked, set(ids[:256]))
        # Closing one makes room for the next.
        host.send(WINDOW, RST, ids[0], 0)
        sid = host.open_raw()
        host.wait_frame(lambda t, fl, s, n: s == sid and fl & ACK)
        self.assertIsNone(plugin.proc.poll())

    def test_host_closing_the_connection_stops_the_plugin(self):
        plugin = self.start()
        host = self.host(plugin)
        host.open_raw()
        host.sock.shutdown(socket.SHUT_RDWR)
        self.expect_plugin_stops(plugin)
        self.assertTrue(any(e["@message"] == "multiplexed session ended, stopping plugin" for e in plugin.logs()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
