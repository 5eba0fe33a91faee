"""A plugin built against the installed kit, started as the host starts it with profiling enabled:
its heap and CPU profiles, read by the pprof tool, hold stacks of named kit functions with their
callers, and its symbol route names a known address.

    profile_check.py PLUGIN PPROF WORK_DIR     (GENPROTO_PYTHON: the generated Python modules)

The CPU profile is taken while two clients send queries over the plugin's gRPC socket, so the
plugin's long-lived serving threads are busy (the profiler samples threads that live at least one
refresh interval; the profiling server's own connection threads are too short-lived).
"""
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.environ["GENPROTO_PYTHON"])
import grpc  # noqa: E402

import backend_pb2  # noqa: E402

PLUGIN, PPROF, WORK = sys.argv[1:4]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def handshake(proc, timeout=15):
    line, deadline = b"", time.monotonic() + timeout
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            sys.exit("no handshake line from the plugin")
        chunk = os.read(proc.stdout.fileno(), 1)
        if not chunk:
            sys.exit("the plugin ended before its handshake")
        line += chunk
    return line.decode().rstrip("\n").split("|")


def get(url, data=None, timeout=30):
    with urllib.request.urlopen(url, data=data, timeout=timeout) as r:
        return r.read()


def traces(path):
    """pprof -traces of the profile, as a list of samples, each its list of frame names."""
    out = subprocess.run([PPROF, "-symbolize=none", "-traces", path], check=True,
                         capture_output=True, text=True).stdout
    samples, frames = [], None
    for line in out.splitlines():
        if line.startswith("-----------+"):
            if frames:
                samples.append(frames)
            frames = []
        elif frames is not None and line.strip():
            # The first line of a sample carries its value before the frame.
            name = re.sub(r"^\s*[-\d.]+[a-zA-Z]*\s+", "", line) if not frames else line.strip()
            frames.append(name.strip())
    return samples


def check_stacks(kind, path):
    samples = traces(path)
    named = [s for s in samples
             if any(f.startswith("orvane::") for f in s)
             and sum(1 for f in s if f and not f.startswith("0x")) >= 3]
    if not named:
        sys.exit(f"{kind} profile: no sample with a kit function among >= 3 named frames; "
                 f"{len(samples)} samples, first: {samples[:1]}")
    print(f"{kind} profile: {len(samples)} samples, {len(named)} with named kit stacks")


def main():
    port = free_port()
    sockets = os.path.join(WORK, "sockets")
    os.makedirs(sockets, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PLUGIN_", "OV_"))}
    env.update(PLUGIN_PROTOCOL_VERSIONS="2", PLUGIN_UNIX_SOCKET_DIR=sockets,
               orvane_plugin_type="datasource", OV_PLUGIN_PROFILING_ENABLED="true",
               OV_PLUGIN_PROFILING_PORT=str(port))
    proc = subprocess.Popen([PLUGIN], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        fields = handshake(proc)
        base = f"http://127.0.0.1:{port}/debug/pprof/"
        deadline = time.monotonic() + 10
        while True:
            try:
                get(base, timeout=2)
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("the profiling server does not answer")
                time.sleep(0.05)

        channel = grpc.insecure_channel("unix:" + fields[3])
        query = channel.unary_unary("/pluginv2.Data/QueryData",
                                    request_serializer=backend_pb2.QueryDataRequest.SerializeToString,
                                    response_deserializer=backend_pb2.QueryDataResponse.FromString)
        req = backend_pb2.QueryDataRequest()
        req.pluginContext.orgId = 1
        req.pluginContext.pluginId = "my-plugin"
        now = int(time.time() * 1000)
        for ref in "ABCDEFGH":
            q = req.queries.add(refId=ref)
            q.timeRange.fromEpochMS, q.timeRange.toEpochMS = now - 3600 * 1000, now
        query(req, timeout=10)  # the service answers before the profile starts
        stop = threading.Event()

        def load():
            while not stop.is_set():
                query(req, timeout=10)

        clients = [threading.Thread(target=load) for _ in range(2)]
        for c in clients:
            c.start()
        try:
            cpu = get(base + "profile?seconds=1")
        finally:
            stop.set()
            for c in clients:
                c.join()
        heap = get(base + "heap")
        for name, body in (("cpu", cpu), ("heap", heap)):
            with open(os.path.join(WORK, name + ".pb.gz"), "wb") as f:
                f.write(body)
        check_stacks("heap", os.path.join(WORK, "heap.pb.gz"))
        check_stacks("cpu", os.path.join(WORK, "cpu.pb.gz"))

        # The symbol route names a kit function by an address the executable's symbol table gives.
        nm = subprocess.run(["nm", "-C", PLUGIN], check=True, capture_output=True, text=True).stdout
        addr = next(line.split()[0] for line in nm.splitlines()
                    if re.match(r"^[0-9a-f]+ T orvane::backend::setupProfiler\(", line))
        answer = get(base + "symbol", data=f"0x{addr}".encode()).decode()
        if "orvane::backend::setupProfiler(" not in answer:
            sys.exit(f"symbol route does not name 0x{addr}: {answer!r}")
        print("symbol route names", addr)
        channel.close()
    finally:
        proc.kill()
        proc.wait()


main()
