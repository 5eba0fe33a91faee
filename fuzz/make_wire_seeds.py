#!/usr/bin/python3
# Writes the seed corpus of wire_request_fuzz: one file per request type, its first byte the
# fuzzer's type selector, the rest the message's protobuf bytes.
#   /usr/bin/python3 fuzz/make_wire_seeds.py build/release/genproto/python fuzz/corpus/wire_request_fuzz
import os
import sys

sys.path.insert(0, sys.argv[1])
import backend_pb2 as pb  # noqa: E402

out = sys.argv[2]


def pc():
    return pb.PluginContext(
        orgId=3, pluginId="orvane-quillet-datasource", pluginVersion="1.0.0",
        user=pb.User(login="admin", name="A", email="a@x", role="Admin"),
        dataSourceInstanceSettings=pb.DataSourceInstanceSettings(
            id=7, uid="u1", name="Q", url="http://x", jsonData=b'{"a":1}',
            decryptedSecureJsonData={"k": "v"}, lastUpdatedMS=1700000000000),
        orvaneConfig={
            "OV_APP_URL": "http://h", "OV_CONCURRENT_QUERY_COUNT": "4", "OV_SQL_MAX_OPEN_CONNS_DEFAULT": "x",
            "OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED": "true",
            "OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS": "a,b",
            "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL":
                "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n"},
        userAgent="Orvane/10.1.0-pre (linux; amd64)", apiVersion="v0", namespace="default")


def write(name, kind, msg):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([kind]) + msg.SerializeToString())


tr = pb.TimeRange(fromEpochMS=-1000, toEpochMS=9223372036854775807)
write("query-data", 0, pb.QueryDataRequest(
    pluginContext=pc(), headers={"http_Authorization": "x", "Cookie": "c"},
    queries=[pb.DataQuery(refId="A", maxDataPoints=100, intervalMS=250, timeRange=tr, json=b"{}"),
             pb.DataQuery(refId="B", timeRange=pb.TimeRange())]))
write("query-chunked", 1, pb.QueryChunkedDataRequest(pluginContext=pc(), queries=[pb.DataQuery(refId="A", timeRange=tr)]))
write("check-health", 2, pb.CheckHealthRequest(pluginContext=pc(), headers={"http_X-Id-Token": "t"}))
r = pb.CallResourceRequest(pluginContext=pc(), path="p", method="GET", url="/p?a", body=b"b")
r.headers["Accept"].values.extend(["a", "b"])
r.headers["accept"].values.append("c")
write("call-resource", 3, r)
write("subscribe", 4, pb.SubscribeStreamRequest(pluginContext=pc(), path="s", data=b"{}"))
write("publish", 5, pb.PublishStreamRequest(pluginContext=pc(), path="s"))
write("run-stream", 6, pb.RunStreamRequest(pluginContext=pc(), path="s", headers={"http_A": "1"}))
a = pb.AdmissionRequest(pluginContext=pc(), operation=1, kind=pb.GroupVersionKind(group="g", version="v", kind="k"),
                        object_bytes=b"o")
write("validate", 7, a)
write("mutate", 8, a)
write("convert", 9, pb.ConversionRequest(
    pluginContext=pc(), uid="u", objects=[pb.RawObject(raw=b"r", content_type="json")],
    target_version=pb.GroupVersion(group="g", version="v2")))
write("collect", 10, pb.CollectMetricsRequest(pluginContext=pb.PluginContext(pluginId="p")))
