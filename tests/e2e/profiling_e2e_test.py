"""End-to-end tests of the profiling server: the quillet-datasource plugin started as the host
starts it, with and without the profiling variables, answering its profile routes over HTTP on
loopback while it serves the host over gRPC.

Environment: as plugin_e2e_test.py (QUILLET_PLUGIN, GENPROTO_PYTHON, ...).
"""

import gzip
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from plugin_e2e_test import QUILLET, Plugin, add_query, backend_pb2, unary, with_context  # noqa: E402

PROFILING_VARS = ("OV_PLUGINS_PROFILER", "OV_PLUGIN_PROFILING_ENABLED", "OV_PLUGINS_PROFILER_PORT",
                  "OV_PLUGIN_PROFILING_PORT", "OV_PLUGIN_PROFILING_BLOCK_RATE", "OV_PLUGIN_PROFILING_MUTEX_RATE")
for var in PROFILING_VARS:
    os.environ.pop(var, None)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(port, path, data=None, timeout=30):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, dict(resp.headers), resp.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def wait_listening(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on port {port}")


def query(channel):
    req = with_context(backend_pb2.QueryDataRequest(format=backend_pb2.ARROW))
    add_query(req, refId="A")
    return unary(channel, "/pluginv2.Data/QueryData", req, backend_pb2.QueryDataResponse)


def check_health(channel):
    req = with_context(backend_pb2.CheckHealthRequest())
    return unary(channel, "/pluginv2.Diagnostics/CheckHealth", req, backend_pb2.CheckHealthResponse)


def listening_tcp_ports(pid):
    """The TCP ports on which the process has a listening socket."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if cols[3] == "0A" and cols[9] in inodes:  # LISTEN
                        ports.add(int(cols[1].rsplit(":", 1)[1], 16))
        except FileNotFoundError:
            pass
    return ports


class ProfilingTest(unittest.TestCase):
    def serving(self, env):
        plugin = Plugin(env=env)
        self.addCleanup(plugin.close)
        plugin.handshake()
        return plugin

    def test_every_route_answers_while_queries_are_served(self):
        port = free_port()
        plugin = self.serving({"OV_PLUGIN_PROFILING_ENABLED": "true", "OV_PLUGIN_PROFILING_PORT": str(port),
                               "OV_PLUGIN_PROFILING_BLOCK_RATE": "1", "OV_PLUGIN_PROFILING_MUTEX_RATE": "1"})
        entry = plugin.wait_log(lambda e: e["@message"] == "Profiling enabled")[0]
        self.assertEqual((entry["@level"], entry["port"], entry["blockProfileRate"], entry["mutexProfileRate"]),
                         ("info", str(port), 1, 1))
        wait_listening(port)

        channel = plugin.channel()
        stop = threading.Event()
        answered = []

        def load():
            while not stop.is_set():
                answered.append(len(query(channel).responses))

        workers = [threading.Thread(target=load) for _ in range(4)]
        for w in workers:
            w.start()
        try:
            status, _, body = fetch(port, "/debug/pprof/")
            self.assertEqual(status, 200)
            for name in ("heap", "allocs", "tasks", "threads", "block", "mutex", "profile", "symbol", "trace",
                         "cmdline", "delta_heap", "delta_block", "delta_mutex"):
                self.assertIn(f'href="{name}'.encode(), body)

            status, _, body = fetch(port, "/debug/pprof/cmdline")
            self.assertEqual((status, body), (200, os.environ["QUILLET_PLUGIN"].encode()))

            self.assertEqual(fetch(port, "/debug/pprof/symbol")[2], b"num_symbols: 1\n")
            status, _, body = fetch(port, "/debug/pprof/symbol", data=b"0x1+0x2")
            self.assertEqual(status, 200)
            self.assertTrue(body.startswith(b"num_symbols: 1\n"), body)

            for path, file in [("heap", "heap"), ("allocs", "allocs"), ("tasks", "tasks"), ("threads", "threads"),
                               ("block", "block"), ("mutex", "mutex"), ("delta_heap?gc=1", "heap"),
                               ("delta_block", "block"), ("delta_mutex", "mutex"), ("profile?seconds=1", "profile")]:
                with self.subTest(path=path):
                    status, headers, body = fetch(port, "/debug/pprof/" + path)
                    self.assertEqual(status, 200, body)
                    self.assertEqual(headers["Content-Type"], "application/octet-stream")
                    self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                    self.assertEqual(headers["Content-Disposition"], f'attachment; filename="{file}.pprof.gz"')
                    self.assertGreater(len(gzip.decompress(body)), 0)

            status, headers, body = fetch(port, "/debug/pprof/trace?seconds=1")
            self.assertEqual(status, 200)
            trace = json.loads(body)
            calls = [e for e in trace["traceEvents"] if e.get("cat") == "grpc"]
            self.assertTrue(calls, body[:500])
            self.assertEqual(calls[0]["name"], "/pluginv2.Data/QueryData")
            self.assertEqual(calls[0]["ph"], "X")
            self.assertIn("dur", calls[0])
            self.assertIn("tid", calls[0])
        finally:
            stop.set()
            for w in workers:
                w.join()
        self.assertTrue(answered)
        self.assertEqual(check_health(channel).message, "quillet datasource just works but does nothing")
        self.assertEqual(plugin.shutdown(), 0)

    def test_concurrent_heap_profiles_share_the_symbolizer(self):
        """250 heap profiles at once cost little more than one (each once read the debug information
        anew: +11.8 GB). Requests beyond the server's limit may be refused with 503."""
        def rss_mib(pid):
            with open("/proc/%d/status" % pid) as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024

        growth = {}
        for n in (1, 250):
            port = free_port()
            plugin = self.serving({"OV_PLUGIN_PROFILING_ENABLED": "true", "OV_PLUGIN_PROFILING_PORT": str(port)})
            wait_listening(port)
            query(plugin.channel())
            before = rss_mib(plugin.proc.pid)
            statuses = []
            fetchers = [threading.Thread(target=lambda: statuses.append(fetch(port, "/debug/pprof/heap")[0]))
                        for _ in range(n)]
            for f in fetchers:
                f.start()
            for f in fetchers:
                f.join()
            growth[n] = rss_mib(plugin.proc.pid) - before
            self.assertIn(200, statuses)
            self.assertLessEqual(set(statuses), {200, 503})
        if os.environ.get("EXPECT_STATIC") == "1":  # sanitizer runtimes keep freed memory aside
            self.assertLess(growth[250] - growth[1], 64, growth)

    def test_idle_and_half_sent_connections_under_a_descriptor_limit(self):
        """240 idle and some half-sent connections to the profiling port of a plugin limited to 256
        descriptors: the server holds a few of them at a time (the rest wait in the backlog),
        gives up the half-sent ones after its read time-out, and the host's gRPC calls, on new
        connections too, go on being served all along."""
        port = free_port()
        plugin = Plugin(binary="/usr/bin/prlimit", args=("--nofile=256:256", QUILLET),
                        env={"OV_PLUGIN_PROFILING_ENABLED": "true", "OV_PLUGIN_PROFILING_PORT": str(port)})
        self.addCleanup(plugin.close)
        plugin.handshake()
        wait_listening(port)
        pid = plugin.proc.pid

        def server_threads():
            names = []
            for tid in os.listdir(f"/proc/{pid}/task"):
                try:
                    with open(f"/proc/{pid}/task/{tid}/comm") as f:
                        names.append(f.read().strip())
                except OSError:
                    pass  # ended meanwhile
            return names.count("pprof-http")

        held = []
        self.addCleanup(lambda: [c.close() for c in held])
        half_sent = []
        for raw in (b"GET /debug/pprof/heap HTTP/1.1\nHost: a\n",
                    b"POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: 100\r\n\r\n0x1"):
            c = socket.create_connection(("127.0.0.1", port))
            c.sendall(raw)
            half_sent.append(c)
            held.append(c)
        time.sleep(0.2)  # taken by the server before the idle crowd arrives
        for _ in range(240):
            # Beyond the server's cap and its listen backlog the kernel leaves connects pending:
            # they are made without waiting.
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", port))
            held.append(c)
        started = time.monotonic()

        channel = plugin.channel()  # a new connection of the host, made while all those are open
        self.assertEqual(check_health(channel).message, "quillet datasource just works but does nothing")
        for _ in range(20):
            self.assertEqual(len(query(channel).responses), 1)
        self.assertLessEqual(server_threads(), 16)  # the server's cap

        # Given up at the read time-out (5 s), long before their clients leave.
        for c in half_sent:
            c.settimeout(30)
            self.assertTrue(c.recv(4096).startswith(b"HTTP/1.1 408"))
        self.assertLess(time.monotonic() - started, 15)
        self.assertEqual(len(query(channel).responses), 1)
        for c in held:
            c.close()
        held.clear()
        status, _, body = fetch(port, "/debug/pprof/heap", timeout=30)
        self.assertEqual(status, 200, body)
        self.assertEqual(len(query(plugin.channel()).responses), 1)
        self.assertFalse([e for e in plugin.logs() if e["@level"] == "error"])
        self.assertEqual(plugin.shutdown(), 0)

    @unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/usr/bin/setpriv"), "needs root and setpriv")
    def test_connections_beyond_a_task_limit_are_closed_and_the_plugin_lives_on(self):
        """The plugin runs as a user of its own under a task limit (RLIMIT_NPROC, as a pids limit of
        systemd or a container would set) that leaves no room for the server's threads: each
        connection is closed, one Error entry is logged, and the host's calls go on."""
        port = free_port()
        sockets = tempfile.mkdtemp(prefix="quillet-nproc-")
        os.chmod(sockets, 0o1777)
        self.addCleanup(shutil.rmtree, sockets, True)
        uid = str(2_000_000 + os.getpid() % 100_000)  # a user nobody else runs tasks as
        env = {"OV_PLUGIN_PROFILING_ENABLED": "true", "OV_PLUGIN_PROFILING_PORT": str(port),
               "PLUGIN_UNIX_SOCKET_DIR": sockets}

        plugin = Plugin(binary="/usr/bin/setpriv",
                        args=("--reuid=" + uid, "--regid=" + uid, "--clear-groups", QUILLET), env=env)
        self.addCleanup(plugin.close)
        plugin.handshake()
        wait_listening(port)
        channel = plugin.channel()
        self.assertEqual(check_health(channel).message, "quillet datasource just works but does nothing")
        # Lowered to the tasks the plugin has now, by its own user (who may lower, not raise it),
        # once the server's thread for the probe above has ended.
        time.sleep(0.3)
        pid = plugin.proc.pid
        with open(f"/proc/{pid}/status") as f:
            tasks = int(next(line for line in f if line.startswith("Threads:")).split()[1])
        subprocess.run(["setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                        "prlimit", "--pid", str(pid), f"--nproc={tasks}:{tasks}"], check=True)

        for _ in range(30):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                c.sendall(b"GET /debug/pprof/heap HTTP/1.1\r\n\r\n")
                c.settimeout(10)
                try:
                    self.assertEqual(c.recv(4096), b"")  # closed without an answer
                except ConnectionResetError:
                    pass  # closed with the request unread
        self.assertIsNone(plugin.proc.poll())
        self.assertEqual(check_health(channel).message, "quillet datasource just works but does nothing")
        self.assertEqual(len(query(channel).responses), 1)
        errors = [e for e in plugin.logs() if e["@message"] ==
                  "Profiling server could not start a thread; connections are closed until one starts"]
        self.assertEqual(len(errors), 1, plugin.stderr())
        self.assertEqual(errors[0]["@level"], "error")
        self.assertIn("Resource temporarily unavailable", errors[0]["error"])
        # Ended by the clean-up: gRPC's synchronous server, which takes the host's Shutdown call,
        # needs a thread for it and refuses it (RESOURCE_EXHAUSTED) under this limit.

    def test_port_in_use_logs_one_error_and_the_plugin_serves_on(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            port = taken.getsockname()[1]
            plugin = self.serving({"OV_PLUGIN_PROFILING_ENABLED": "true", "OV_PLUGIN_PROFILING_PORT": str(port)})
            errors = plugin.wait_log(lambda e: e["@message"] == "Error Running profiler")
            self.assertEqual(len(errors), 1)
            self.assertEqual(errors[0]["@level"], "error")
            self.assertIn("address already in use", errors[0]["error"])
            channel = plugin.channel()
            self.assertEqual(check_health(channel).message, "quillet datasource just works but does nothing")
            self.assertEqual(len(query(channel).responses), 1)
            self.assertEqual(len([e for e in plugin.logs() if e["@level"] == "error"]), 1)
            self.assertEqual(plugin.shutdown(), 0)

    def test_no_profiling_variables_open_no_port_and_log_nothing(self):
        plugin = self.serving({})
        channel = plugin.channel()
        self.assertEqual(check_health(channel).message, "quillet datasource just works but does nothing")
        self.assertEqual(listening_tcp_ports(plugin.proc.pid), set())
        messages = [e["@message"] for e in plugin.logs()]
        self.assertFalse([m for m in messages if "rofil" in m], messages)
        self.assertEqual(plugin.shutdown(), 0)


if __name__ == "__main__":
    unittest.main()
