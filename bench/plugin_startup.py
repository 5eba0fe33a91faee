"""Start-up cost of a plugin executable: the time from exec to its handshake line, and its
resident memory once idle (1 s after the handshake), over a few starts.

  /usr/bin/python3 bench/plugin_startup.py build/release/bin/quillet-datasource [RUNS]

Each run starts the plugin with the host's environment in a fresh socket directory, reads the
handshake line, waits, reads VmRSS from /proc, then ends it with SIGTERM (the figures do not depend
on how it ends, and the script needs no gRPC client).
"""
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def one_run(binary):
    tmp = tempfile.mkdtemp(prefix="startup-")
    env = dict(os.environ, orvane_plugin_type="datasource", PLUGIN_PROTOCOL_VERSIONS="2",
               PLUGIN_UNIX_SOCKET_DIR=tmp)
    start = time.perf_counter()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        fd = proc.stdout.fileno()
        line = b""
        while not line.endswith(b"\n"):
            if not select.select([fd], [], [], 15)[0]:
                raise RuntimeError("no handshake line")
            chunk = os.read(fd, 256)
            if not chunk:
                raise RuntimeError("stdout closed")
            line += chunk
        elapsed = time.perf_counter() - start
        time.sleep(1.0)
        rss_kib = 0
        with open(f"/proc/{proc.pid}/status") as f:
            for entry in f:
                if entry.startswith("VmRSS:"):
                    rss_kib = int(entry.split()[1])
        return elapsed, rss_kib
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        proc.stdout.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    results = [one_run(binary) for _ in range(runs)]
    times_ms = sorted(r[0] * 1000 for r in results)
    rss = sorted(r[1] for r in results)
    print(f"{os.path.basename(binary)}: {runs} starts: handshake after median {statistics.median(times_ms):.2f} ms "
          f"(min {times_ms[0]:.2f}, max {times_ms[-1]:.2f}); idle RSS median {statistics.median(rss) / 1024:.1f} MiB "
          f"(min {rss[0] / 1024:.1f}, max {rss[-1] / 1024:.1f})")


if __name__ == "__main__":
    main()
