"""Checks that the generated Python protocol modules import under /usr/bin/python3 and encode the
same bytes as the C++ code (the end-to-end host is built on these modules).

Usage: genproto_test.py <directory of the generated Python modules>
"""

import sys
import unittest

sys.path.insert(0, sys.argv.pop(1))

import backend_pb2  # noqa: E402
import backend_pb2_grpc  # noqa: E402
from google.rpc import error_details_pb2, status_pb2  # noqa: E402
from health.v1 import health_pb2, health_pb2_grpc  # noqa: E402
from plugin import grpc_broker_pb2, grpc_controller_pb2, grpc_controller_pb2_grpc, grpc_stdio_pb2  # noqa: E402
from reflection.v1 import reflection_pb2 as reflection_v1_pb2  # noqa: E402
from reflection.v1alpha import reflection_pb2 as reflection_v1alpha_pb2  # noqa: E402


class BackendModule(unittest.TestCase):
    def test_file_and_services(self):
        self.assertEqual(backend_pb2.DESCRIPTOR.name, "backend.proto")
        self.assertEqual(backend_pb2.DESCRIPTOR.package, "pluginv2")
        self.assertEqual(
            sorted(backend_pb2.DESCRIPTOR.services_by_name),
            ["AdmissionControl", "Data", "Diagnostics", "Resource", "ResourceConversion", "Stream"])
        for stub in ("ResourceStub", "DataStub", "DiagnosticsStub", "StreamStub", "AdmissionControlStub",
                     "ResourceConversionStub"):
            self.assertTrue(hasattr(backend_pb2_grpc, stub), stub)

    def test_query_data_request_round_trip(self):
        req = backend_pb2.QueryDataRequest(format=backend_pb2.JSON)
        req.pluginContext.orgId = 7
        req.pluginContext.namespace = "default"
        req.pluginContext.orvaneConfig["app_url"] = "http://localhost:3000"
        req.pluginContext.dataSourceInstanceSettings.jsonData = b'{"a":1}\x00\xff'
        req.pluginContext.dataSourceInstanceSettings.decryptedSecureJsonData["password"] = "s3cret"
        req.headers["Authorization"] = "Bearer x"
        q = req.queries.add(refId="A", maxDataPoints=-1, intervalMS=1000, json=b'{"queryText":"x"}')
        q.timeRange.fromEpochMS = 1700000000000
        req.queries.add(refId="B")

        back = backend_pb2.QueryDataRequest.FromString(req.SerializeToString())
        self.assertEqual(back, req)
        self.assertFalse(back.queries[1].HasField("timeRange"))
        self.assertFalse(back.pluginContext.HasField("user"))

    def test_exact_encoding_matches_cpp(self):
        q = backend_pb2.DataQuery(refId="A", maxDataPoints=-1)
        self.assertEqual(q.SerializeToString().hex(), "0a014110ffffffffffffffffff01")
        r = backend_pb2.DataResponse(frames=[b"xy", b""], status=200, format=backend_pb2.JSON)
        self.assertEqual(r.SerializeToString().hex(), "0a0278790a0020c8013001")
        resp = backend_pb2.QueryDataResponse()
        resp.responses["A"].CopyFrom(r)
        self.assertEqual(backend_pb2.QueryDataResponse.FromString(resp.SerializeToString()).responses["A"], r)


class PluginProcessModules(unittest.TestCase):
    def test_standard_and_plugin_messages(self):
        info = error_details_pb2.ErrorInfo(metadata={"errorSource": "downstream"})
        status = status_pb2.Status(code=2, message="boom")
        status.details.add().Pack(info)
        back = status_pb2.Status.FromString(status.SerializeToString())
        self.assertEqual(back.details[0].type_url, "type.googleapis.com/google.rpc.ErrorInfo")
        unpacked = error_details_pb2.ErrorInfo()
        self.assertTrue(back.details[0].Unpack(unpacked))
        self.assertEqual(unpacked.metadata["errorSource"], "downstream")

        self.assertEqual(health_pb2.HealthCheckResponse(status=health_pb2.HealthCheckResponse.SERVING)
                         .SerializeToString(), b"\x08\x01")
        self.assertTrue(hasattr(health_pb2_grpc, "HealthStub"))
        self.assertTrue(hasattr(grpc_controller_pb2_grpc, "GRPCControllerStub"))
        self.assertEqual(grpc_controller_pb2.Empty().SerializeToString(), b"")
        self.assertEqual(grpc_stdio_pb2.StdioData(channel=grpc_stdio_pb2.StdioData.STDERR, data=b"x")
                         .SerializeToString(), b"\x08\x02\x12\x01x")
        knock = grpc_broker_pb2.ConnInfo(service_id=3, knock=grpc_broker_pb2.ConnInfo.Knock(knock=True))
        self.assertEqual(knock.SerializeToString(), b"\x08\x03\x22\x02\x08\x01")
        for mod in (reflection_v1_pb2, reflection_v1alpha_pb2):
            req = mod.ServerReflectionRequest(list_services="")
            self.assertEqual(mod.ServerReflectionRequest.FromString(req.SerializeToString())
                             .WhichOneof("message_request"), "list_services")


if __name__ == "__main__":
    unittest.main()
