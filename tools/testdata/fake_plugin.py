#!/usr/bin/python3
"""A stand-in data source plugin for the plugin-host tests: it speaks the host's handshake and
serves pluginv2.Diagnostics, pluginv2.Data, grpc.health.v1.Health and plugin.GRPCController with
fixed answers, or misbehaves on request.

Environment (besides the host's handshake variables):
  ORVANE_GENPROTO_PYTHON  directory of the generated Python protocol modules (required)
  FAKE_PLUGIN_MODE        serve (default) | bad-handshake | wrong-version | exit-early | silent |
                          ignore-shutdown
  FAKE_PLUGIN_ARROW_FRAME file whose bytes are the frame of every Arrow answer
  FAKE_PLUGIN_JSON_FRAME  file whose bytes are the frame of every JSON answer
  FAKE_PLUGIN_PIDFILE     where to write "<own pid> <helper pid>": the plugin starts a helper
                          process in its process group, which the host must end along with it
  FAKE_PLUGIN_QUERYFILE   a file made when the first data query arrives

A query with refId "ERR" is answered with status 400 and the error "bad query".
"""

import base64
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent import futures


def log(msg, **kv):
    # One JSON log line, as the real plugin writes them.
    parts = ['"level":"debug"', '"msg":"%s"' % msg] + ['"%s":"%s"' % (k, v) for k, v in kv.items()]
    sys.stderr.write("{" + ",".join(parts) + "}\n")
    sys.stderr.flush()


def handshake(address, cert_der=b"", version=2):
    cert = base64.b64encode(cert_der).decode().rstrip("=")
    sys.stdout.write("1|%d|unix|%s|grpc|%s\n" % (version, address, cert))
    sys.stdout.flush()


def make_server_cert(workdir):
    key, crt = os.path.join(workdir, "server.key"), os.path.join(workdir, "server.crt")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "extendedKeyUsage=serverAuth,clientAuth"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    der = subprocess.run(["openssl", "x509", "-in", crt, "-outform", "DER"], check=True,
                         stdout=subprocess.PIPE).stdout
    with open(key, "rb") as f:
        key_pem = f.read()
    with open(crt, "rb") as f:
        crt_pem = f.read()
    return key_pem, crt_pem, der


def main():
    mode = os.environ.get("FAKE_PLUGIN_MODE", "serve")
    if os.environ.get("orvane_plugin_type") != "datasource":
        sys.stderr.write("This binary is a plugin. These are not meant to be executed directly.\n")
        sys.exit(1)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    log("fake plugin starting", mode=mode)

    pidfile = os.environ.get("FAKE_PLUGIN_PIDFILE")
    if pidfile:
        helper = subprocess.Popen(["sleep", "300"])
        with open(pidfile, "w") as f:
            f.write("%d %d\n" % (os.getpid(), helper.pid))

    if mode == "exit-early":
        sys.stderr.write("fatal: the fake plugin gives up\n")
        sys.exit(3)
    if mode == "silent":
        time.sleep(300)
        return
    if mode == "bad-handshake":
        sys.stdout.write("hello, I am not a handshake\n")
        sys.stdout.flush()
        time.sleep(300)
        return

    sys.path.insert(0, os.environ["ORVANE_GENPROTO_PYTHON"])
    import grpc  # noqa: E402
    import backend_pb2  # noqa: E402
    import backend_pb2_grpc  # noqa: E402
    from health.v1 import health_pb2, health_pb2_grpc  # noqa: E402
    from plugin import grpc_controller_pb2, grpc_controller_pb2_grpc  # noqa: E402

    def frame_bytes(var):
        path = os.environ.get(var)
        if not path:
            return []
        with open(path, "rb") as f:
            return [f.read()]

    arrow_frames = frame_bytes("FAKE_PLUGIN_ARROW_FRAME")
    json_frames = frame_bytes("FAKE_PLUGIN_JSON_FRAME")
    stop = threading.Event()

    class Diagnostics(backend_pb2_grpc.DiagnosticsServicer):
        def CheckHealth(self, request, context):
            log("check health", pluginId=request.pluginContext.pluginId)
            return backend_pb2.CheckHealthResponse(status=backend_pb2.CheckHealthResponse.OK,
                                                   message="fake plugin is fine")

        def CollectMetrics(self, request, context):
            text = ("# HELP grpc_server_handled_total Total number of RPCs completed on the server.\n"
                    "# TYPE grpc_server_handled_total counter\n"
                    'grpc_server_handled_total{grpc_code="OK",grpc_method="CheckHealth",'
                    'grpc_service="pluginv2.Diagnostics",grpc_type="unary"} 1\n'
                    "# HELP process_open_fds Number of open file descriptors.\n"
                    "# TYPE process_open_fds gauge\n"
                    "process_open_fds 12\n")
            return backend_pb2.CollectMetricsResponse(
                metrics=backend_pb2.CollectMetricsResponse.Payload(prometheus=text.encode()))

    class Data(backend_pb2_grpc.DataServicer):
        def QueryData(self, request, context):
            queryfile = os.environ.get("FAKE_PLUGIN_QUERYFILE")
            if queryfile and not os.path.exists(queryfile):
                open(queryfile, "w").close()
            resp = backend_pb2.QueryDataResponse()
            fmt = request.format
            for q in request.queries:
                r = resp.responses[q.refId]
                r.format = fmt
                if q.refId == "ERR":
                    r.error = "bad query"
                    r.status = 400
                    r.errorSource = "plugin"
                    continue
                r.status = 200
                r.frames.extend(json_frames if fmt == backend_pb2.JSON else arrow_frames)
            return resp

    class Health(health_pb2_grpc.HealthServicer):
        def Check(self, request, context):
            if request.service in ("", "plugin"):
                return health_pb2.HealthCheckResponse(status=health_pb2.HealthCheckResponse.SERVING)
            context.abort(grpc.StatusCode.NOT_FOUND, "unknown service")

    class Controller(grpc_controller_pb2_grpc.GRPCControllerServicer):
        def Shutdown(self, request, context):
            log("shutdown requested")
            if mode != "ignore-shutdown":
                stop.set()
            return grpc_controller_pb2.Empty()

    workdir = tempfile.mkdtemp(prefix="fake-plugin-")
    sock_dir = os.environ.get("PLUGIN_UNIX_SOCKET_DIR") or tempfile.gettempdir()
    address = os.path.join(sock_dir, "plugin%d" % os.getpid())
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    backend_pb2_grpc.add_DiagnosticsServicer_to_server(Diagnostics(), server)
    backend_pb2_grpc.add_DataServicer_to_server(Data(), server)
    health_pb2_grpc.add_HealthServicer_to_server(Health(), server)
    grpc_controller_pb2_grpc.add_GRPCControllerServicer_to_server(Controller(), server)

    client_cert = os.environ.get("PLUGIN_CLIENT_CERT", "")
    cert_der = b""
    if client_cert:
        key_pem, crt_pem, cert_der = make_server_cert(workdir)
        creds = grpc.ssl_server_credentials([(key_pem, crt_pem)], root_certificates=client_cert.encode(),
                                            require_client_auth=True)
        server.add_secure_port("unix:" + address, creds)
    else:
        server.add_insecure_port("unix:" + address)
    server.start()
    handshake(address, cert_der, version=3 if mode == "wrong-version" else 2)
    log("serving", address=address)
    if mode == "wrong-version":
        time.sleep(300)
    stop.wait()
    server.stop(0).wait()
    log("plugin exiting")
    if os.path.exists(address):
        os.remove(address)
    sys.exit(0)


if __name__ == "__main__":
    main()
