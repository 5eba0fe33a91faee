"""Checks plugin-host against a stand-in plugin (tools/testdata/fake_plugin.py) and, when given,
the serving layer's test plugin: the commands, the refusals of bad starts, and that no process of
the plugin and no socket directory is left behind, also after an interrupt.

Usage: plugin_host_test.py <plugin-host> <frametool> <fake plugin> <generated Python modules dir>
                           <frame fixtures dir> [<serving layer test plugin>]
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PLUGIN_HOST, FRAMETOOL, FAKE, GENPROTO, FIXTURES = sys.argv[1:6]
SERVING_PLUGIN = sys.argv[6] if len(sys.argv) > 6 else ""
del sys.argv[1:]
EXAMPLE_PLUGIN = os.environ.get("EXAMPLE_PLUGIN", "")
BARE_GRPC_SERVER = os.environ.get("BARE_GRPC_SERVER", "")


def process_gone(pid, wait=3.0):
    """True once pid is gone or a zombie (killed, waiting to be reaped by init)."""
    deadline = time.time() + wait
    while True:
        try:
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return True
        if state == "Z":
            return True
        if time.time() >= deadline:
            return False
        time.sleep(0.02)


class PluginHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="plugin-host-test-")
        with open(os.path.join(FIXTURES, "all_types.json"), "rb") as f:
            cls.frame_doc = f.read()
        cls.arrow_path = os.path.join(cls.tmp, "frame.arrow")
        cls.json_path = os.path.join(cls.tmp, "frame.json")
        with open(cls.json_path, "wb") as f:
            f.write(cls.frame_doc)
        env = dict(os.environ, TZ="UTC")
        arrow = subprocess.run([FRAMETOOL, "arrow"], input=cls.frame_doc, stdout=subprocess.PIPE,
                               check=True, env=env).stdout
        with open(cls.arrow_path, "wb") as f:
            f.write(arrow)
        cls.table = subprocess.run([FRAMETOOL, "table"], input=cls.frame_doc, stdout=subprocess.PIPE,
                                   check=True, env=env).stdout.decode()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        # Each run gets its own TMPDIR, so that a socket directory left behind is seen.
        self.tmpdir = tempfile.mkdtemp(dir=self.tmp)
        self.pidfile = os.path.join(self.tmpdir, "pids")

    def env(self):
        return dict(os.environ, TZ="UTC", TMPDIR=self.tmpdir, ORVANE_GENPROTO_PYTHON=GENPROTO)

    def args(self, command, *extra, mode="serve", plugin=None):
        args = [PLUGIN_HOST, command, plugin or FAKE]
        if plugin is None:
            args += ["--env", "FAKE_PLUGIN_MODE=" + mode, "--env", "FAKE_PLUGIN_PIDFILE=" + self.pidfile,
                     "--env", "FAKE_PLUGIN_ARROW_FRAME=" + self.arrow_path,
                     "--env", "FAKE_PLUGIN_JSON_FRAME=" + self.json_path]
        return args + list(extra)

    def run_host(self, command, *extra, mode="serve", plugin=None):
        p = subprocess.run(self.args(command, *extra, mode=mode, plugin=plugin), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=self.env(), timeout=120)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def assert_nothing_left(self):
        if os.path.exists(self.pidfile):
            with open(self.pidfile) as f:
                pids = [int(x) for x in f.read().split()]
            self.assertEqual(len(pids), 2)
            for pid in pids:
                self.assertTrue(process_gone(pid), "process %d of the plugin is still running" % pid)
        left = [n for n in os.listdir(self.tmpdir) if n.startswith("plugin-host-")]
        self.assertEqual(left, [], "socket directory left behind")

    def assert_failed_with(self, result, first_line):
        rc, out, err = result
        self.assertEqual(rc, 1, err)
        lines = err.splitlines()
        self.assertTrue(lines, "no error line")
        self.assertEqual(lines[0], "plugin-host: " + first_line)
        return lines

    # --- commands -------------------------------------------------------------------------

    def test_health(self):
        rc, out, err = self.run_host("health")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "process: SERVING\nstatus: OK\nmessage: fake plugin is fine\n")
        self.assert_nothing_left()

    def test_health_over_mutual_tls(self):
        rc, out, err = self.run_host("health", "--mtls")
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("status: OK\n", out)
        self.assert_nothing_left()

    def test_query_decodes_arrow_and_json_frames(self):
        for fmt in ("arrow", "json"):
            with self.subTest(fmt):
                rc, out, err = self.run_host("query", "--ref", "B", "--ref", "A", "--format", fmt,
                                             "--type", "t", "--json", '{"k":1}')
                self.assertEqual((rc, err), (0, ""))
                block = "status: 200\nframes: 1 (%s)\nRefID: A\n%s" % (fmt, self.table)
                self.assertEqual(out, "refId: A\n" + block + "\nrefId: B\n" + block)
                self.assert_nothing_left()

    def test_query_answer_with_error_fails(self):
        lines = self.assert_failed_with(self.run_host("query", "--ref", "ERR"),
                                        'query "ERR" failed with status 400: bad query')
        # The plugin's log is shown on failure.
        self.assertIn("plugin-host: plugin's last standard error lines:", lines)
        self.assertTrue(any('"msg":"fake plugin starting"' in l for l in lines), lines)
        rc, out, _ = self.run_host("query", "--ref", "ERR")
        self.assertIn("refId: ERR\nstatus: 400\nerror: bad query\nerrorSource: plugin\nframes: 0 (arrow)\n", out)

    def test_query_json_must_be_json(self):
        self.assert_failed_with(self.run_host("query", "--json", "{x"),
                                "query JSON is not a JSON document: Skip: expect \" or }, but found x, "
                                "error found in #2 byte of ...|{x|..., bigger context ...|{x|...")
        self.assert_nothing_left()

    def test_metrics(self):
        rc, out, err = self.run_host("metrics")
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("# HELP grpc_server_handled_total "), out)
        self.assertIn("\nprocess_open_fds 12\n", out)

    def test_demo_shuts_the_plugin_down(self):
        rc, out, err = self.run_host("demo")
        self.assertEqual((rc, err), (0, ""))
        for part in ("== health\nprocess: SERVING\n", "== query A (Arrow frames)\nrefId: A\n",
                     "== query B (JSON frames)\nrefId: B\n", "2 metric families, 2 samples\ngrpc_server_handled_total{",
                     "== shutdown\nplugin ended: exit status 0\n"):
            self.assertIn(part, out)
        self.assert_nothing_left()

    def test_demo_kills_a_plugin_that_ignores_shutdown(self):
        start = time.time()
        self.assert_failed_with(self.run_host("demo", "--stop-timeout", "0.5", mode="ignore-shutdown"),
                                "plugin did not exit cleanly after Shutdown: killed by signal 9 (Killed)")
        self.assertLess(time.time() - start, 30)
        self.assert_nothing_left()

    def test_bench(self):
        rc, out, err = self.run_host("bench", "--concurrency", "4", "--calls", "40")
        self.assertEqual((rc, err), (0, ""))
        m = re.search(r"^BENCH calls=40 errors=0 concurrency=4 seconds=\S+ calls_per_second=(\S+) "
                      r"p50_us=(\S+) p90_us=(\S+) p99_us=(\S+) server_cpu_us_per_call=(\S+)$", out, re.M)
        self.assertIsNotNone(m, out)
        rate, p50, p90, p99, cpu = map(float, m.groups())
        self.assertGreater(rate, 0)
        self.assertGreater(cpu, 0)
        self.assertTrue(0 < p50 <= p90 <= p99, out)
        self.assertRegex(out, r"^bench: 40 calls \(0 failed\) over 4 threads in ")
        self.assert_nothing_left()

    def test_verbose_forwards_the_plugin_log(self):
        rc, out, err = self.run_host("health", "--verbose")
        self.assertEqual(rc, 0, err)
        self.assertIn('{"level":"debug","msg":"check health","pluginId":"orvane-quillet-datasource"}\n', err)

    # --- refusals ---------------------------------------------------------------------------

    def test_refused_starts_end_the_plugin(self):
        cases = [
            ("bad-handshake", [], 'malformed handshake line "hello, I am not a handshake": '
                                  'want 6 or 7 fields separated by "|", got 1'),
            ("wrong-version", [], "plugin speaks protocol version 3, plugin-host speaks 2"),
            ("exit-early", [], "plugin exited before the handshake (exit status 3)"),
            ("silent", ["--start-timeout", "1"], "timed out after 1s waiting for the plugin's handshake line"),
            ("serve", ["--env", "orvane_plugin_type=app"], "plugin exited before the handshake (exit status 1)"),
            ("serve", ["--multiplex"], "plugin does not offer multiplexed connections (no seventh handshake field)"),
        ]
        for mode, extra, first_line in cases:
            with self.subTest(mode=mode, extra=extra):
                if os.path.exists(self.pidfile):
                    os.remove(self.pidfile)
                rc, out, err = result = self.run_host("health", *extra, mode=mode)
                self.assertEqual(out, "")
                self.assert_failed_with(result, first_line)
                self.assert_nothing_left()
        rc, out, err = self.run_host("health", mode="exit-early")
        self.assertIn("  fatal: the fake plugin gives up\n", err)
        rc, out, err = self.run_host("health", "--env", "orvane_plugin_type=app")
        self.assertIn("  This binary is a plugin. These are not meant to be executed directly.\n", err)

    def test_missing_executable_and_bad_usage(self):
        self.assert_failed_with(self.run_host("health", plugin=os.path.join(self.tmpdir, "nope")),
                                "cannot start plugin %s: No such file or directory" % os.path.join(self.tmpdir, "nope"))
        p = subprocess.run([PLUGIN_HOST, "health"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode(), "plugin-host: missing PLUGIN (see plugin-host --help)\n")
        self.assert_nothing_left()

    def test_interrupt_ends_the_plugin(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                if os.path.exists(self.pidfile):
                    os.remove(self.pidfile)
                queryfile = os.path.join(self.tmpdir, "queried")
                if os.path.exists(queryfile):
                    os.remove(queryfile)
                p = subprocess.Popen(self.args("bench", "--calls", "10000000", "--concurrency", "2",
                                               "--env", "FAKE_PLUGIN_QUERYFILE=" + queryfile),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env())
                # Interrupt while the calls run.
                deadline = time.time() + 60
                while not os.path.exists(queryfile) and time.time() < deadline:
                    time.sleep(0.05)
                time.sleep(0.2)
                p.send_signal(sig)
                out, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 1, err)
                self.assertIn("plugin-host: interrupted by signal %d (%s); plugin ended: exit status 0\n"
                              % (sig, signal.strsignal(sig)), err.decode())
                self.assert_nothing_left()

    def test_call_commands_fail_with_one_line_for_services_not_served(self):
        for command, extra, method in (("resource", ["echo"], "/pluginv2.Resource/CallResource"),
                                       ("stream", ["ticker"], "/pluginv2.Stream/RunStream"),
                                       ("validate", ["--object", "{}"], "/pluginv2.AdmissionControl/ValidateAdmission"),
                                       ("convert", ["--object", "{}"], "/pluginv2.ResourceConversion/ConvertObjects")):
            with self.subTest(command=command):
                rc, out, err = self.run_host(command, *extra)
                self.assertEqual(rc, 1, err)
                self.assertRegex(err.splitlines()[0], r"^plugin-host: %s: rpc error: code = Unimplemented" % method)
                self.assert_nothing_left()

    # --- the example data source ---------------------------------------------------------------

    @unittest.skipUnless(EXAMPLE_PLUGIN, "no example data source given")
    def test_example_call_commands(self):
        def count_table(i):
            doc = ('{"schema":{"name":"count","fields":[{"name":"n","type":"number","typeInfo":{"frame":"int64"}}]},'
                   '"data":{"values":[[%d]]}}' % i)
            return subprocess.run([FRAMETOOL, "table"], check=True, stdout=subprocess.PIPE,
                                  input=doc.encode()).stdout.decode()

        cases = [
            (["resource", "echo", "--method", "PUT", "--body", "b"],
             'part 1: status 200\nContent-Type: application/json\n'
             'body: {"method":"PUT","path":"echo","url":"echo","body":"b"}\n'),
            (["resource", "parts"], "part 1: status 200\nbody: 1\npart 2: status 0\nbody: 2\npart 3: status 0\nbody: 3\n"),
            (["resource", "x"], "part 1: status 404\nbody: not found\n"),
            (["subscribe", "ok"], 'status: OK\ndata: {"hello":"world"}\n'),
            (["subscribe", "denied"], "status: PERMISSION_DENIED\n"),
            (["publish", "ok", "--data", "[1]"], "status: OK\ndata: [1]\n"),
            (["validate", "--object", '{"name":"x"}'], "allowed: true\n"),
            (["validate", "--object", "{}"], "allowed: false\nresult: Failure 400 Invalid: name is required\n"),
            (["mutate", "--object", '{"b":1,"a":2}'], 'allowed: true\nobject: {"a":2,"b":1,"mutated":true}\n'),
            (["convert", "--object", "x: 1", "--content-type", "text/yaml"],
             "uid: plugin-host\nobject 0 (text/yaml): x: 1\n"),
            (["stream", "ticker", "--max", "2"], 'packet 0: {"tick":0}\npacket 1: {"tick":1}\n2 packets\n'),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                rc, out, err = self.run_host(args[0], *args[1:], plugin=EXAMPLE_PLUGIN)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(out, want)
                self.assert_nothing_left()

        # Later packets are data only: the table comes from the schema of the first. The same over
        # the streams of a multiplexed session.
        for extra in ([], ["--multiplex"]):
            with self.subTest(stream=extra):
                rc, out, err = self.run_host("stream", "count/2", *extra, plugin=EXAMPLE_PLUGIN)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(out.replace("packet 0: frame\n", "").replace("packet 1: frame\n", ""),
                                 count_table(0) + count_table(1) + "2 packets\n")
                self.assert_nothing_left()

        # The same for a chunked query in JSON with a reference id used twice.
        for fmt in ("json", "arrow"):
            with self.subTest(chunked=fmt):
                rc, out, err = self.run_host("chunked", "--ref", "A", "--json", '{"frames":1,"rows":1}', "--ref", "A",
                                             "--json", '{"frames":1,"rows":2}', "--format", fmt, plugin=EXAMPLE_PLUGIN)
                self.assertEqual((rc, err), (0, ""))
                heads = [l for l in out.splitlines() if l.startswith("refId:")]
                self.assertEqual(heads, ["refId: A frameId: f0 status: 200 (%s)" % fmt] * 2)
                self.assertIn("Dimensions: 1 Fields by 1 Rows\n", out)
                self.assertIn("Dimensions: 1 Fields by 2 Rows\n", out)

        failures = [
            (["chunked", "--ref", "E", "--json", '{"fail":true}'], 'query "E" failed with status 400: bad query'),
            (["stream", "fail"], "/pluginv2.Stream/RunStream: rpc error: code = Unknown desc = stream failed"),
            (["publish", "ok", "--data", "{x"], "--data is not a JSON document: "),
        ]
        for args, first_line in failures:
            with self.subTest(args=args):
                rc, out, err = self.run_host(args[0], *args[1:], plugin=EXAMPLE_PLUGIN)
                self.assertEqual(rc, 1, err)
                self.assertTrue(err.startswith("plugin-host: " + first_line), err)
                self.assert_nothing_left()

    @unittest.skipUnless(EXAMPLE_PLUGIN and BARE_GRPC_SERVER, "no example data source or bare server given")
    def test_example_bulk_bench_against_the_bare_replay(self):
        # The bare server replays the plugin's first answer; plugin-host refuses a replay that differs,
        # so a passing run shows both servers sent the same packets and frames.
        cases = [
            (["--stream", "count/20"], "stream", 20),
            (["--chunked", "--json", '{"frames":3,"rows":5}'], "chunked", 3),
            (["--chunked", "--json", '{"frames":3,"rows":5}', "--format", "json"], "chunked", 3),
        ]
        for extra, kind, items in cases:
            with self.subTest(extra=extra):
                rc, out, err = self.run_host("bench", *extra, "--compare-bare", "--bare", BARE_GRPC_SERVER,
                                             "--calls", "2", "--rounds", "1", plugin=EXAMPLE_PLUGIN)
                self.assertEqual((rc, err), (0, ""))
                runs = re.findall(r"^BULK kind=%s calls=2 items=(\d+) " % kind, out, re.M)
                self.assertEqual(runs, [str(2 * items)] * 2, out)
                m = re.search(r"^COMPARE_BULK kind=%s rounds=1 .* items_ratio=(\S+) .* cpu_ratio=(\S+) "
                              r"floor_bytes_per_s=(\S+) " % kind, out, re.M)
                self.assertIsNotNone(m, out)
                self.assertTrue(all(float(x) > 0 for x in m.groups()), out)
                self.assert_nothing_left()

    # --- the serving layer's own test plugin -------------------------------------------------

    @unittest.skipUnless(SERVING_PLUGIN, "no serving layer test plugin given")
    def test_serving_layer_plugin(self):
        for extra in ([], ["--mtls"], ["--multiplex"], ["--multiplex", "--mtls"],
                      ["--env", "PLUGIN_MULTIPLEX_GRPC=1"]):
            with self.subTest(extra=extra):
                rc, out, err = self.run_host("health", *extra, plugin=SERVING_PLUGIN)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(out, "process: SERVING\nstatus: OK\nmessage: dummy\n")
                self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main(verbosity=1)
