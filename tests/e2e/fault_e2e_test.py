"""Fault cases of a plugin under a misbehaving or vanishing host: each test breaks something from
the host's side and then checks that nothing was lost (every call accounted for, handlers saw
their context end, no thread or descriptor left behind) and that the plugin keeps serving.

Environment (set by tests/CMakeLists.txt): as plugin_e2e_test.py, plus
  FAULT_PLUGIN   the test plugin whose "block" queries wait for their context to end and whose
                 chunked queries send frames until it ends
  SANITIZED      1 under a sanitizer build (memory figures are then not checked)
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ["GENPROTO_PYTHON"])

import grpc  # noqa: E402

import backend_pb2  # noqa: E402
from plugin_e2e_test import MiB16, PluginTest, add_query, unary, with_context  # noqa: E402

FAULT_PLUGIN = os.environ["FAULT_PLUGIN"]
SANITIZED = os.environ.get("SANITIZED") == "1"


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settle(measure, limit, timeout=15):
    """Waits until measure() <= limit; gives the last value."""
    deadline = time.monotonic() + timeout
    value = measure()
    while value > limit and time.monotonic() < deadline:
        time.sleep(0.05)
        value = measure()
    return value


# gRPC's own pools (event engine, sync server) grow and shrink by a thread or two with the load;
# a thread left behind per broken call would show as many more.
THREAD_SLACK = 2


def query_request(*ref_ids, fmt=backend_pb2.ARROW):
    req = with_context(backend_pb2.QueryDataRequest(format=fmt))
    for r in ref_ids:
        add_query(req, refId=r)
    return req


class FaultTest(PluginTest):
    def serving_fault_plugin(self):
        plugin = self.serving(binary=FAULT_PLUGIN)
        ch = plugin.channel()
        self.assert_serves(ch)  # warm: the server's threads and buffers exist
        return plugin, ch

    def assert_serves(self, ch):
        health = unary(ch, "/pluginv2.Diagnostics/CheckHealth", with_context(backend_pb2.CheckHealthRequest()),
                       backend_pb2.CheckHealthResponse)
        self.assertEqual(health.status, backend_pb2.CheckHealthResponse.OK)
        resp = unary(ch, "/pluginv2.Data/QueryData", query_request("A", "B"), backend_pb2.QueryDataResponse)
        self.assertEqual(sorted(resp.responses), ["A", "B"])

    def ended(self, plugin, message, count, timeout=15):
        return plugin.wait_log(lambda e: e.get("@message") == message, timeout=timeout) and \
            self.wait_count(plugin, message, count, timeout)

    def wait_count(self, plugin, message, count, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [e for e in plugin.logs() if e.get("@message") == message]
            if len(found) >= count:
                return found
            time.sleep(0.02)
        self.fail("%d of %d %r entries; stderr:\n%s" % (len(found), count, message, plugin.stderr()))

    def drop_calls_mid_way(self, plugin, n):
        """Starts n blocking calls on a channel of their own, then closes the channel under them."""
        ch = grpc.insecure_channel("unix:" + plugin.fields[3])
        call = ch.unary_unary("/pluginv2.Data/QueryData", request_serializer=backend_pb2.QueryDataRequest.SerializeToString,
                              response_deserializer=backend_pb2.QueryDataResponse.FromString)
        futures = [call.future(query_request("block"), timeout=60) for _ in range(n)]
        time.sleep(0.5)  # the calls reach the handler
        ch.close()
        for f in futures:
            self.assertEqual(f.exception().code(), grpc.StatusCode.CANCELLED)

    def test_host_drops_the_connection_in_the_middle_of_calls(self):
        plugin, ch = self.serving_fault_plugin()
        pid = plugin.proc.pid
        self.drop_calls_mid_way(plugin, 8)  # the first round grows the server's pools
        self.ended(plugin, "handler context ended", 8)
        base_threads, base_fds = settle(lambda: threads(pid), 0, timeout=1), fds(pid)
        base_rss = rss_kib(pid)
        rounds, per_round = 10, 16
        for _ in range(rounds):
            self.drop_calls_mid_way(plugin, per_round)
        entries = self.ended(plugin, "handler context ended", 8 + rounds * per_round)
        self.assertTrue(all(e["error"] == "context canceled" for e in entries), entries[:3])
        self.assert_serves(ch)
        self.assertLessEqual(settle(lambda: threads(pid), base_threads), base_threads + THREAD_SLACK)
        self.assertLessEqual(settle(lambda: fds(pid), base_fds), base_fds)
        if not SANITIZED:
            self.assertLess(rss_kib(pid) - base_rss, 8 * 1024)
        self.assertEqual(plugin.shutdown(), 0)

    def test_host_drops_the_connection_in_the_middle_of_a_chunked_query(self):
        plugin, ch = self.serving_fault_plugin()
        pid = plugin.proc.pid
        base = None
        for i, how in enumerate(["cancel", "close"] * 4):
            own = grpc.insecure_channel("unix:" + plugin.fields[3])
            stream = own.unary_stream("/pluginv2.Data/QueryChunkedData",
                                      request_serializer=backend_pb2.QueryChunkedDataRequest.SerializeToString,
                                      response_deserializer=backend_pb2.QueryChunkedDataResponse.FromString)
            req = with_context(backend_pb2.QueryChunkedDataRequest())
            add_query(req, refId="A")
            add_query(req, refId="B")
            call = stream(req, timeout=60)
            got = [next(call) for _ in range(6)]
            self.assertEqual({m.refId for m in got}, {"A", "B"})
            if how == "cancel":
                call.cancel()
            own.close()
            entries = self.ended(plugin, "chunked handler ended", i + 1)
            self.assertGreaterEqual(entries[-1]["sent"], 6)
            self.assertIn("context canceled", entries[-1]["error"])  # seen by the context or the writer
            if base is None:  # after the first round, which starts gRPC's lazily made threads
                base = threads(pid), fds(pid)
        self.assert_serves(ch)
        self.assertLessEqual(settle(lambda: threads(pid), base[0]), base[0] + THREAD_SLACK)
        self.assertLessEqual(settle(lambda: fds(pid), base[1]), base[1])
        self.assertEqual(plugin.shutdown(), 0)

    def test_host_drops_the_connection_in_the_middle_of_a_stream(self):
        plugin, ch = self.serving_fault_plugin()
        pid = plugin.proc.pid
        base = None
        for i, how in enumerate(["cancel", "close"] * 4):
            own = grpc.insecure_channel("unix:" + plugin.fields[3])
            stream = own.unary_stream("/pluginv2.Stream/RunStream",
                                      request_serializer=backend_pb2.RunStreamRequest.SerializeToString,
                                      response_deserializer=backend_pb2.StreamPacket.FromString)
            call = stream(with_context(backend_pb2.RunStreamRequest(path="endless")), timeout=60)
            got = [next(call) for _ in range(5)]
            self.assertEqual([p.data for p in got], [b'{"n":%d}' % n for n in range(5)])  # in order, none lost
            if how == "cancel":
                call.cancel()
            own.close()
            entries = self.ended(plugin, "stream handler ended", i + 1)
            self.assertGreaterEqual(entries[-1]["sent"], 5)
            self.assertIn("context canceled", entries[-1]["error"])  # seen by the context or the sender
            if base is None:  # after the first round, which starts gRPC's lazily made threads
                base = threads(pid), fds(pid)
        self.assert_serves(ch)
        self.assertLessEqual(settle(lambda: threads(pid), base[0]), base[0] + THREAD_SLACK)
        self.assertLessEqual(settle(lambda: fds(pid), base[1]), base[1])
        self.assertEqual(plugin.shutdown(), 0)

    def test_host_opens_and_abandons_many_connections(self):
        plugin, ch = self.serving_fault_plugin()
        pid = plugin.proc.pid
        path = plugin.fields[3]

        def abandon(n):
            socks = []
            for i in range(n):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                if i % 3 == 1:
                    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")  # the preface, then silence
                elif i % 3 == 2:
                    s.sendall(b"\x00\x01garbage that is not HTTP/2")
                socks.append(s)
            self.assert_serves(ch)  # served while the abandoned connections hang around
            for s in socks:
                s.close()
            for _ in range(n // 10):  # real clients that connect, call and vanish without a goodbye
                own = grpc.insecure_channel("unix:" + path)
                unary(own, "/pluginv2.Diagnostics/CheckHealth", with_context(backend_pb2.CheckHealthRequest()),
                      backend_pb2.CheckHealthResponse)
                own.close()

        abandon(30)  # starts gRPC's lazily made threads
        base_threads, base_fds = settle(lambda: threads(pid), 0, timeout=1), settle(lambda: fds(pid), 0, timeout=1)
        abandon(300)
        self.assert_serves(ch)
        self.assertLessEqual(settle(lambda: fds(pid), base_fds), base_fds)
        self.assertLessEqual(settle(lambda: threads(pid), base_threads), base_threads + THREAD_SLACK)
        self.assertEqual(plugin.shutdown(), 0)

    def test_request_at_exactly_the_size_limit_and_one_byte_over(self):
        plugin, ch = self.serving_fault_plugin()
        ch = plugin.channel(options=[("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)])

        def sized(size):
            req = query_request("A")
            q = req.queries[0]
            q.json = b"x" * (size - req.ByteSize())
            while req.ByteSize() > size:  # the length prefix of the field grew
                q.json = q.json[:-1]
            self.assertEqual(req.ByteSize(), size)
            return req

        resp = unary(ch, "/pluginv2.Data/QueryData", sized(MiB16), backend_pb2.QueryDataResponse, timeout=30)
        self.assertEqual(sorted(resp.responses), ["A"])
        with self.assertRaises(grpc.RpcError) as caught:
            unary(ch, "/pluginv2.Data/QueryData", sized(MiB16 + 1), backend_pb2.QueryDataResponse, timeout=30)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)
        self.assert_serves(ch)
        self.assertEqual(plugin.shutdown(), 0)

    def test_handler_blocks_until_its_deadline(self):
        plugin, ch = self.serving_fault_plugin()
        start = time.monotonic()
        with self.assertRaises(grpc.RpcError) as caught:
            unary(ch, "/pluginv2.Data/QueryData", query_request("block"), backend_pb2.QueryDataResponse, timeout=1)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        self.assertGreater(time.monotonic() - start, 0.9)
        entries = self.ended(plugin, "handler context ended", 1)
        # The host gives up at its deadline too, and its cancellation may arrive before the
        # plugin's own copy of the deadline passes: either way the handler was let go.
        self.assertIn(entries[0]["error"], ("context deadline exceeded", "context canceled"))
        self.assert_serves(ch)
        self.assertEqual(plugin.shutdown(), 0)

    def test_interrupt_storm_while_serving(self):
        plugin = self.serving()  # the sample plugin itself
        ch = plugin.channel()
        stop = threading.Event()
        counts = {"ok": 0, "failed": []}
        lock = threading.Lock()

        def caller():
            while not stop.is_set():
                try:
                    unary(ch, "/pluginv2.Data/QueryData", query_request("A", fmt=backend_pb2.JSON),
                          backend_pb2.QueryDataResponse)
                    with lock:
                        counts["ok"] += 1
                except grpc.RpcError as e:
                    with lock:
                        counts["failed"].append(e)

        callers = [threading.Thread(target=caller) for _ in range(6)]
        for t in callers:
            t.start()
        signals = 0
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            plugin.proc.send_signal(signal.SIGINT)
            signals += 1
            time.sleep(0.001)
        stop.set()
        for t in callers:
            t.join()
        self.assertEqual(counts["failed"], [])
        self.assertGreater(counts["ok"], 0)
        self.assertIsNone(plugin.proc.poll())
        self.assertGreater(signals, 100)
        self.assertEqual(plugin.shutdown(), 0)

    def test_host_killed_with_sigkill(self):
        # A host of its own that starts the plugin, reports it and then waits to be killed.
        host_code = (
            "import subprocess, sys\n"
            "p = subprocess.Popen([sys.argv[1]], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,"
            " stderr=subprocess.PIPE)\n"
            "print(p.pid, p.stdout.readline().decode().strip(), flush=True)\n"
            "sys.stdin.read()\n")
        socket_dir = tempfile.mkdtemp(prefix="fault-e2e-")
        self.addCleanup(shutil.rmtree, socket_dir, ignore_errors=True)
        env = dict(os.environ, PLUGIN_PROTOCOL_VERSIONS="2", PLUGIN_UNIX_SOCKET_DIR=socket_dir,
                   orvane_plugin_type="datasource")
        host = subprocess.Popen([sys.executable, "-c", host_code, FAULT_PLUGIN], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(host.wait)
        self.addCleanup(host.kill)
        pid_text, line = host.stdout.readline().decode().split(" ", 1)
        pid, path = int(pid_text), line.split("|")[3]
        ch = grpc.insecure_channel("unix:" + path)
        self.addCleanup(ch.close)
        self.assert_serves(ch)
        # A call in progress when the host goes.
        pending = ch.unary_unary("/pluginv2.Data/QueryData",
                                 request_serializer=backend_pb2.QueryDataRequest.SerializeToString,
                                 response_deserializer=backend_pb2.QueryDataResponse.FromString).future(
            query_request("block"), timeout=30)
        time.sleep(0.3)
        host.kill()
        host.wait()

        def gone():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().split(") ", 1)[1][0] == "Z"  # ended, waiting for init to reap it
            except FileNotFoundError:
                return True

        deadline = time.monotonic() + 10
        while not gone() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(gone(), "the plugin outlived its host")
        self.assertFalse(os.path.exists(path), "the plugin left its socket behind")
        self.assertEqual(pending.exception(timeout=10).code(), grpc.StatusCode.UNAVAILABLE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
