// Checks the generated protocol code against the wire contract with the host: schema file name,
// package, field numbers and types, map entry names, enums, services with their streaming kinds,
// and the exact bytes of encoded messages.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "genproto/google/rpc/error_details.pb.h"
#include "genproto/google/rpc/status.pb.h"
#include "genproto/grpc/health/v1/health.grpc.pb.h"
#include "genproto/grpc/reflection/v1/reflection.grpc.pb.h"
#include "genproto/grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "genproto/plugin/grpc_broker.grpc.pb.h"
#include "genproto/plugin/grpc_controller.grpc.pb.h"
#include "genproto/plugin/grpc_stdio.grpc.pb.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "genproto/pluginv2/backend.pb.h"

namespace {

namespace gpb = google::protobuf;
using FD = gpb::FieldDescriptor;

// The generated pool, with every schema linked in: a static library contributes only the objects
// that the program references, so each file is named once through one of its messages.
const gpb::DescriptorPool& Pool() {
  // The initializer runs once, on the first call, and later calls go straight to the return. Tests
  // that look up names through this function therefore work in any order, and also when a single
  // test is run on its own.
  static const bool kLinked = [] {
    // Taking descriptor() of a message is what creates the reference to its object file. A schema
    // added later needs an entry here, or a lookup by name may return null although the code was
    // built.
    const gpb::Descriptor* anchors[] = {
        pluginv2::QueryDataRequest::descriptor(),
        google::rpc::Status::descriptor(),
        google::rpc::ErrorInfo::descriptor(),
        plugin::ConnInfo::descriptor(),
        plugin::Empty::descriptor(),
        plugin::StdioData::descriptor(),
        grpc::health::v1::HealthCheckRequest::descriptor(),
        grpc::reflection::v1::ServerReflectionRequest::descriptor(),
        grpc::reflection::v1alpha::ServerReflectionRequest::descriptor(),
    };
    // The check is an EXPECT because the ASSERT macros expand to a plain return, which does not
    // compile in a lambda that returns a bool.
    for (const gpb::Descriptor* d : anchors) EXPECT_NE(d, nullptr);
    return true;
  }();
  (void)kLinked;
  // The pool belongs to the protobuf runtime and lives as long as the process, so the reference
  // and every descriptor pointer found through it can be kept without being freed.
  return *gpb::DescriptorPool::generated_pool();
}

// Writes two lowercase digits per byte, high half first and without separators, so that expected
// encodings can be given as plain literals. The byte 0xc8 becomes "c8", and empty input gives an
// empty string.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable has to be unsigned. Where plain char is signed, 0xff would be -1 and the
  // shift would give a negative index into the digit table; as unsigned it gives 15 and 15, hence
  // "ff".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Goes from one message to its file and checks what the descriptor says about the file as a whole.
// The order of the messages counts too, not only their names.
TEST(BackendProto, FileNameAndPackage) {
  const gpb::FileDescriptor* file = pluginv2::QueryDataRequest::descriptor()->file();
  // The name is the path as the protocol compiler was given it, and it is the key of the file in
  // the pool. Generating from another root directory would change it even if the schema text
  // stayed the same.
  EXPECT_EQ(file->name(), "backend.proto");
  EXPECT_EQ(file->package(), "pluginv2");
  // Later tests build on proto3 rules: scalars without presence, zero values left out of the
  // encoding, and enums that accept unknown numbers.
  EXPECT_EQ(file->syntax(), gpb::FileDescriptor::SYNTAX_PROTO3);
  // This compares pointers. A pool holds one descriptor per file, so the lookup by name has to
  // give the very object that the message refers to.
  EXPECT_EQ(Pool().FindFileByName("backend.proto"), file);
  // With no imports, the descriptor of this file can be loaded by itself, without shipping other
  // schema files along with it.
  EXPECT_EQ(file->dependency_count(), 0);

  // Only top-level messages are listed here, in the order of their declaration. Nested ones, such
  // as CollectMetricsResponse.Payload and the generated map entries, do not appear, so moving a
  // message within the schema also fails the comparison.
  std::vector<std::string> messages;
  for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
  const std::vector<std::string> want = {"AppInstanceSettings",
                                         "DataSourceInstanceSettings",
                                         "User",
                                         "PluginContext",
                                         "StringList",
                                         "CallResourceRequest",
                                         "CallResourceResponse",
                                         "TimeRange",
                                         "DataQuery",
                                         "QueryDataRequest",
                                         "QueryDataResponse",
                                         "DataResponse",
                                         "QueryChunkedDataRequest",
                                         "QueryChunkedDataResponse",
                                         "CollectMetricsRequest",
                                         "CollectMetricsResponse",
                                         "CheckHealthRequest",
                                         "CheckHealthResponse",
                                         "SubscribeStreamRequest",
                                         "PublishStreamRequest",
                                         "RunStreamRequest",
                                         "SubscribeStreamResponse",
                                         "PublishStreamResponse",
                                         "StreamPacket",
                                         "GroupVersionKind",
                                         "AdmissionRequest",
                                         "ValidationResponse",
                                         "MutationResponse",
                                         "GroupVersion",
                                         "RawObject",
                                         "ConversionRequest",
                                         "ConversionResponse",
                                         "StatusResult"};
  EXPECT_EQ(messages, want);
}

// Number of fields of every message: together with the spot checks below this catches a field
// that was left out or added.
TEST(BackendProto, FieldCountPerMessage) {
  // Names are relative to the package, and a nested message is written with its owner in front, as
  // in CollectMetricsResponse.Payload. A map counts as one field. A new top-level message is
  // caught by the list in the test above, not here, so it has to be added in both places.
  const struct {
    const char* message;
    int fields;
  } kCases[] = {
      {"AppInstanceSettings", 4},
      {"DataSourceInstanceSettings", 12},
      {"User", 4},
      {"PluginContext", 10},
      {"StringList", 1},
      {"CallResourceRequest", 6},
      {"CallResourceResponse", 3},
      {"TimeRange", 2},
      {"DataQuery", 6},
      {"QueryDataRequest", 4},
      {"QueryDataResponse", 1},
      {"DataResponse", 6},
      {"QueryChunkedDataRequest", 4},
      {"QueryChunkedDataResponse", 7},
      {"CollectMetricsRequest", 1},
      {"CollectMetricsResponse", 1},
      {"CollectMetricsResponse.Payload", 1},
      {"CheckHealthRequest", 2},
      {"CheckHealthResponse", 3},
      {"SubscribeStreamRequest", 4},
      {"PublishStreamRequest", 4},
      {"RunStreamRequest", 4},
      {"SubscribeStreamResponse", 2},
      {"PublishStreamResponse", 2},
      {"StreamPacket", 1},
      {"GroupVersionKind", 3},
      {"AdmissionRequest", 5},
      {"ValidationResponse", 3},
      {"MutationResponse", 4},
      {"GroupVersion", 2},
      {"RawObject", 2},
      {"ConversionRequest", 4},
      {"ConversionResponse", 3},
      {"StatusResult", 4},
  };
  for (const auto& c : kCases) {
    const gpb::Descriptor* d = Pool().FindMessageTypeByName(std::string("pluginv2.") + c.message);
    // The assertion is fatal because the next lines use the pointer. It ends the whole test, so
    // the rows after a missing message are not checked in that run.
    ASSERT_NE(d, nullptr) << c.message;
    EXPECT_EQ(d->field_count(), c.fields) << c.message;
    // This count includes the hidden oneof that the compiler creates for a proto3 field marked
    // optional, so zero rules out such fields as well as written oneofs.
    EXPECT_EQ(d->oneof_decl_count(), 0) << c.message;
  }
}

// Looks up each listed field by name and compares its number, type, cardinality, presence and
// referred type. The table is a selection: a field that is missing from it, such as User.login, is
// covered only by the count per message.
TEST(BackendProto, FieldNumbersAndTypes) {
  // Protobuf treats a map as a repeated field of entry messages, so a map answers true to both
  // is_map and is_repeated. A third value keeps the two kinds of repeated field apart.
  enum Shape { kSingle, kRepeated, kMap };
  // Maps are listed as TYPE_MESSAGE because the field itself refers to its entry message, whatever
  // the type of the values. A map with string values has an empty type_name, one with message
  // values names that message.
  const struct {
    const char* message;
    const char* field;
    int number;
    FD::Type type;
    Shape shape;
    const char* type_name;  // message or enum type, or the map entry's value type; "" for scalars
  } kCases[] = {
      {"AppInstanceSettings", "jsonData", 3, FD::TYPE_BYTES, kSingle, ""},
      {"AppInstanceSettings", "decryptedSecureJsonData", 4, FD::TYPE_MESSAGE, kMap, ""},
      {"AppInstanceSettings", "lastUpdatedMS", 5, FD::TYPE_INT64, kSingle, ""},
      {"AppInstanceSettings", "apiVersion", 6, FD::TYPE_STRING, kSingle, ""},
      {"DataSourceInstanceSettings", "id", 1, FD::TYPE_INT64, kSingle, ""},
      {"DataSourceInstanceSettings", "basicAuthEnabled", 6, FD::TYPE_BOOL, kSingle, ""},
      {"DataSourceInstanceSettings", "jsonData", 8, FD::TYPE_BYTES, kSingle, ""},
      {"DataSourceInstanceSettings", "decryptedSecureJsonData", 9, FD::TYPE_MESSAGE, kMap, ""},
      {"DataSourceInstanceSettings", "lastUpdatedMS", 10, FD::TYPE_INT64, kSingle, ""},
      {"DataSourceInstanceSettings", "uid", 11, FD::TYPE_STRING, kSingle, ""},
      {"DataSourceInstanceSettings", "apiVersion", 12, FD::TYPE_STRING, kSingle, ""},
      {"User", "role", 4, FD::TYPE_STRING, kSingle, ""},
      {"PluginContext", "orgId", 1, FD::TYPE_INT64, kSingle, ""},
      {"PluginContext", "user", 3, FD::TYPE_MESSAGE, kSingle, "pluginv2.User"},
      {"PluginContext", "appInstanceSettings", 4, FD::TYPE_MESSAGE, kSingle, "pluginv2.AppInstanceSettings"},
      {"PluginContext", "dataSourceInstanceSettings", 5, FD::TYPE_MESSAGE, kSingle,
       "pluginv2.DataSourceInstanceSettings"},
      {"PluginContext", "orvaneConfig", 6, FD::TYPE_MESSAGE, kMap, ""},
      {"PluginContext", "userAgent", 8, FD::TYPE_STRING, kSingle, ""},
      {"PluginContext", "apiVersion", 9, FD::TYPE_STRING, kSingle, ""},
      {"PluginContext", "namespace", 10, FD::TYPE_STRING, kSingle, ""},
      {"StringList", "values", 1, FD::TYPE_STRING, kRepeated, ""},
      {"CallResourceRequest", "headers", 5, FD::TYPE_MESSAGE, kMap, "pluginv2.StringList"},
      {"CallResourceRequest", "body", 6, FD::TYPE_BYTES, kSingle, ""},
      {"CallResourceResponse", "code", 1, FD::TYPE_INT32, kSingle, ""},
      {"CallResourceResponse", "headers", 2, FD::TYPE_MESSAGE, kMap, "pluginv2.StringList"},
      {"CallResourceResponse", "body", 3, FD::TYPE_BYTES, kSingle, ""},
      {"TimeRange", "toEpochMS", 2, FD::TYPE_INT64, kSingle, ""},
      {"DataQuery", "refId", 1, FD::TYPE_STRING, kSingle, ""},
      {"DataQuery", "maxDataPoints", 2, FD::TYPE_INT64, kSingle, ""},
      {"DataQuery", "intervalMS", 3, FD::TYPE_INT64, kSingle, ""},
      {"DataQuery", "timeRange", 4, FD::TYPE_MESSAGE, kSingle, "pluginv2.TimeRange"},
      {"DataQuery", "json", 5, FD::TYPE_BYTES, kSingle, ""},
      {"DataQuery", "queryType", 6, FD::TYPE_STRING, kSingle, ""},
      {"QueryDataRequest", "headers", 2, FD::TYPE_MESSAGE, kMap, ""},
      {"QueryDataRequest", "queries", 3, FD::TYPE_MESSAGE, kRepeated, "pluginv2.DataQuery"},
      {"QueryDataRequest", "format", 4, FD::TYPE_ENUM, kSingle, "pluginv2.DataFrameFormat"},
      {"QueryDataResponse", "responses", 1, FD::TYPE_MESSAGE, kMap, "pluginv2.DataResponse"},
      {"DataResponse", "frames", 1, FD::TYPE_BYTES, kRepeated, ""},
      {"DataResponse", "jsonMeta", 3, FD::TYPE_BYTES, kSingle, ""},
      {"DataResponse", "status", 4, FD::TYPE_INT32, kSingle, ""},
      {"DataResponse", "errorSource", 5, FD::TYPE_STRING, kSingle, ""},
      {"DataResponse", "format", 6, FD::TYPE_ENUM, kSingle, "pluginv2.DataFrameFormat"},
      {"QueryChunkedDataRequest", "headers", 2, FD::TYPE_MESSAGE, kMap, ""},
      {"QueryChunkedDataRequest", "queries", 3, FD::TYPE_MESSAGE, kRepeated, "pluginv2.DataQuery"},
      {"QueryChunkedDataRequest", "format", 4, FD::TYPE_ENUM, kSingle, "pluginv2.DataFrameFormat"},
      {"QueryChunkedDataResponse", "frameId", 2, FD::TYPE_STRING, kSingle, ""},
      {"QueryChunkedDataResponse", "frame", 3, FD::TYPE_BYTES, kSingle, ""},
      {"QueryChunkedDataResponse", "status", 5, FD::TYPE_INT32, kSingle, ""},
      {"QueryChunkedDataResponse", "format", 7, FD::TYPE_ENUM, kSingle, "pluginv2.DataFrameFormat"},
      {"CollectMetricsResponse", "metrics", 1, FD::TYPE_MESSAGE, kSingle, "pluginv2.CollectMetricsResponse.Payload"},
      {"CollectMetricsResponse.Payload", "prometheus", 1, FD::TYPE_BYTES, kSingle, ""},
      {"CheckHealthRequest", "headers", 2, FD::TYPE_MESSAGE, kMap, ""},
      {"CheckHealthResponse", "status", 1, FD::TYPE_ENUM, kSingle, "pluginv2.CheckHealthResponse.HealthStatus"},
      {"CheckHealthResponse", "jsonDetails", 3, FD::TYPE_BYTES, kSingle, ""},
      {"SubscribeStreamRequest", "data", 3, FD::TYPE_BYTES, kSingle, ""},
      {"SubscribeStreamRequest", "headers", 4, FD::TYPE_MESSAGE, kMap, ""},
      {"PublishStreamRequest", "headers", 4, FD::TYPE_MESSAGE, kMap, ""},
      {"RunStreamRequest", "path", 2, FD::TYPE_STRING, kSingle, ""},
      {"RunStreamRequest", "headers", 4, FD::TYPE_MESSAGE, kMap, ""},
      {"SubscribeStreamResponse", "status", 1, FD::TYPE_ENUM, kSingle, "pluginv2.SubscribeStreamResponse.Status"},
      {"PublishStreamResponse", "status", 1, FD::TYPE_ENUM, kSingle, "pluginv2.PublishStreamResponse.Status"},
      {"PublishStreamResponse", "data", 2, FD::TYPE_BYTES, kSingle, ""},
      {"StreamPacket", "data", 1, FD::TYPE_BYTES, kSingle, ""},
      {"AdmissionRequest", "operation", 2, FD::TYPE_ENUM, kSingle, "pluginv2.AdmissionRequest.Operation"},
      {"AdmissionRequest", "kind", 3, FD::TYPE_MESSAGE, kSingle, "pluginv2.GroupVersionKind"},
      {"AdmissionRequest", "object_bytes", 4, FD::TYPE_BYTES, kSingle, ""},
      {"AdmissionRequest", "old_object_bytes", 5, FD::TYPE_BYTES, kSingle, ""},
      {"ValidationResponse", "allowed", 1, FD::TYPE_BOOL, kSingle, ""},
      {"ValidationResponse", "result", 2, FD::TYPE_MESSAGE, kSingle, "pluginv2.StatusResult"},
      {"ValidationResponse", "warnings", 3, FD::TYPE_STRING, kRepeated, ""},
      {"MutationResponse", "warnings", 3, FD::TYPE_STRING, kRepeated, ""},
      {"MutationResponse", "object_bytes", 4, FD::TYPE_BYTES, kSingle, ""},
      {"RawObject", "raw", 1, FD::TYPE_BYTES, kSingle, ""},
      {"RawObject", "content_type", 2, FD::TYPE_STRING, kSingle, ""},
      {"ConversionRequest", "objects", 3, FD::TYPE_MESSAGE, kRepeated, "pluginv2.RawObject"},
      {"ConversionRequest", "target_version", 4, FD::TYPE_MESSAGE, kSingle, "pluginv2.GroupVersion"},
      {"ConversionResponse", "result", 2, FD::TYPE_MESSAGE, kSingle, "pluginv2.StatusResult"},
      {"ConversionResponse", "objects", 3, FD::TYPE_MESSAGE, kRepeated, "pluginv2.RawObject"},
      {"StatusResult", "reason", 3, FD::TYPE_STRING, kSingle, ""},
      {"StatusResult", "code", 4, FD::TYPE_INT32, kSingle, ""},
  };
  for (const auto& c : kCases) {
    // The trace adds "message.field" to each failure reported in this iteration and goes away at
    // its end; without it the checks below would not tell which row failed.
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const gpb::Descriptor* d = Pool().FindMessageTypeByName(std::string("pluginv2.") + c.message);
    ASSERT_NE(d, nullptr);
    // The lookup uses the name as spelled in the schema, such as orgId, and not the lowercase form
    // of the C++ accessor, orgid.
    const FD* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    // Number and type together fix the tag that stands before the value on the wire, which is the
    // number shifted left by three plus the wire type. For jsonData with number 3 and
    // length-delimited bytes that is 3 * 8 + 2 = 26, or 0x1a, the tag used in the unknown-fields
    // test below.
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->type(), c.type);
    EXPECT_EQ(f->is_map(), c.shape == kMap);
    // The two checks separate the three shapes: a single field gives false and false, a repeated
    // one false and true, a map true and true.
    EXPECT_EQ(f->is_repeated(), c.shape != kSingle);
    // Message-typed fields have explicit presence; scalars are implicit in proto3.
    EXPECT_EQ(f->has_presence(), c.type == FD::TYPE_MESSAGE && c.shape == kSingle);
    // For a map the field's own message type is the generated entry, so the value field inside it
    // is examined instead. CallResourceRequest.headers leads to pluginv2.StringList, while
    // QueryDataRequest.headers leads to a string and leaves the name empty.
    const FD* typed = c.shape == kMap ? f->message_type()->map_value() : f;
    std::string type_name;
    // Both accessors return null for a field of another type, so no more than one of the two
    // assignments takes place, and a scalar leaves the name empty to match the table.
    if (typed->message_type() != nullptr) type_name = typed->message_type()->full_name();
    if (typed->enum_type() != nullptr) type_name = typed->enum_type()->full_name();
    EXPECT_EQ(type_name, c.type_name);
  }
}

// The compiler makes up an entry message for each map field and nests it in the owner, which is
// why HeadersEntry can occur in many messages. Its name is the field name with a capital first
// letter plus "Entry", so renaming a map field renames the entry too.
TEST(BackendProto, MapEntryMessages) {
  const struct {
    const char* owner;
    const char* field;
    const char* entry;
    FD::Type value_type;
  } kCases[] = {
      {"AppInstanceSettings", "decryptedSecureJsonData", "DecryptedSecureJsonDataEntry", FD::TYPE_STRING},
      {"DataSourceInstanceSettings", "decryptedSecureJsonData", "DecryptedSecureJsonDataEntry", FD::TYPE_STRING},
      {"PluginContext", "orvaneConfig", "OrvaneConfigEntry", FD::TYPE_STRING},
      {"CallResourceRequest", "headers", "HeadersEntry", FD::TYPE_MESSAGE},
      {"CallResourceResponse", "headers", "HeadersEntry", FD::TYPE_MESSAGE},
      {"QueryDataRequest", "headers", "HeadersEntry", FD::TYPE_STRING},
      {"QueryChunkedDataRequest", "headers", "HeadersEntry", FD::TYPE_STRING},
      {"CheckHealthRequest", "headers", "HeadersEntry", FD::TYPE_STRING},
      {"SubscribeStreamRequest", "headers", "HeadersEntry", FD::TYPE_STRING},
      {"PublishStreamRequest", "headers", "HeadersEntry", FD::TYPE_STRING},
      {"RunStreamRequest", "headers", "HeadersEntry", FD::TYPE_STRING},
      {"QueryDataResponse", "responses", "ResponsesEntry", FD::TYPE_MESSAGE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.owner) + "." + c.field);
    const gpb::Descriptor* owner = Pool().FindMessageTypeByName(std::string("pluginv2.") + c.owner);
    ASSERT_NE(owner, nullptr);
    const FD* f = owner->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    // Fatal, because the entry type and its key and value accessors below are meaningful only for
    // a map field.
    ASSERT_TRUE(f->is_map());
    const gpb::Descriptor* entry = f->message_type();
    EXPECT_EQ(entry->full_name(), std::string("pluginv2.") + c.owner + "." + c.entry);
    // Map encoding fixes the key as field 1 and the value as field 2. A map is therefore the same
    // on the wire as a repeated message with these two fields, which the hand-written entry in a
    // later test relies on.
    EXPECT_EQ(entry->map_key()->number(), 1);
    EXPECT_EQ(entry->map_key()->type(), FD::TYPE_STRING);
    EXPECT_EQ(entry->map_value()->number(), 2);
    EXPECT_EQ(entry->map_value()->type(), c.value_type);
  }
}

// Checks the names and numbers of the enum values. Equal names do not mean equal numbers: OK is 1
// in HealthStatus but 0 in the two stream enums. An unset status thus reads as UNKNOWN in a health
// response and as OK in a stream response.
TEST(BackendProto, Enums) {
  const struct {
    const char* name;
    // The pairs stand in declaration order, and the first is the zero value, which proto3 requires
    // and uses as the default.
    std::vector<std::pair<std::string, int>> values;
  } kCases[] = {
      {"pluginv2.DataFrameFormat", {{"ARROW", 0}, {"JSON", 1}}},
      {"pluginv2.CheckHealthResponse.HealthStatus", {{"UNKNOWN", 0}, {"OK", 1}, {"ERROR", 2}}},
      {"pluginv2.SubscribeStreamResponse.Status", {{"OK", 0}, {"NOT_FOUND", 1}, {"PERMISSION_DENIED", 2}}},
      {"pluginv2.PublishStreamResponse.Status", {{"OK", 0}, {"NOT_FOUND", 1}, {"PERMISSION_DENIED", 2}}},
      {"pluginv2.AdmissionRequest.Operation", {{"CREATE", 0}, {"UPDATE", 1}, {"DELETE", 2}}},
      {"plugin.StdioData.Channel", {{"INVALID", 0}, {"STDOUT", 1}, {"STDERR", 2}}},
      {"grpc.health.v1.HealthCheckResponse.ServingStatus",
       {{"UNKNOWN", 0}, {"SERVING", 1}, {"NOT_SERVING", 2}, {"SERVICE_UNKNOWN", 3}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const gpb::EnumDescriptor* e = Pool().FindEnumTypeByName(c.name);
    ASSERT_NE(e, nullptr);
    std::vector<std::pair<std::string, int>> got;
    // The complete list is collected before comparing, so an added, dropped, renamed or reordered
    // value fails, and the message shows both lists.
    for (int i = 0; i < e->value_count(); ++i) got.emplace_back(e->value(i)->name(), e->value(i)->number());
    EXPECT_EQ(got, c.values);
  }
}

// Every service of every schema, with the method paths that go on the wire.
TEST(GeneratedServices, MethodsAndStreamingKinds) {
  // The two flags give the kind of call: both false is one request and one response,
  // server_streaming alone is one request with a stream of responses, and both true is a stream in
  // each direction.
  struct Method {
    std::string path, input, output;
    bool client_streaming, server_streaming;
  };
  // Methods are matched by position, so they have to stand in the order of their declaration in
  // the schema. Type names are fully qualified, which keeps plugin.Empty, used by the controller,
  // apart from google.protobuf.Empty, used by the stdio service.
  const struct {
    const char* service;
    const char* file;
    std::vector<Method> methods;
  } kCases[] = {
      {"pluginv2.Resource",
       "backend.proto",
       {{"/pluginv2.Resource/CallResource", "pluginv2.CallResourceRequest", "pluginv2.CallResourceResponse", false,
         true}}},
      {"pluginv2.Data",
       "backend.proto",
       {{"/pluginv2.Data/QueryData", "pluginv2.QueryDataRequest", "pluginv2.QueryDataResponse", false, false},
        {"/pluginv2.Data/QueryChunkedData", "pluginv2.QueryChunkedDataRequest", "pluginv2.QueryChunkedDataResponse",
         false, true}}},
      {"pluginv2.Diagnostics",
       "backend.proto",
       {{"/pluginv2.Diagnostics/CheckHealth", "pluginv2.CheckHealthRequest", "pluginv2.CheckHealthResponse", false,
         false},
        {"/pluginv2.Diagnostics/CollectMetrics", "pluginv2.CollectMetricsRequest", "pluginv2.CollectMetricsResponse",
         false, false}}},
      {"pluginv2.Stream",
       "backend.proto",
       {{"/pluginv2.Stream/SubscribeStream", "pluginv2.SubscribeStreamRequest", "pluginv2.SubscribeStreamResponse",
         false, false},
        {"/pluginv2.Stream/RunStream", "pluginv2.RunStreamRequest", "pluginv2.StreamPacket", false, true},
        {"/pluginv2.Stream/PublishStream", "pluginv2.PublishStreamRequest", "pluginv2.PublishStreamResponse", false,
         false}}},
      {"pluginv2.AdmissionControl",
       "backend.proto",
       {{"/pluginv2.AdmissionControl/ValidateAdmission", "pluginv2.AdmissionRequest", "pluginv2.ValidationResponse",
         false, false},
        {"/pluginv2.AdmissionControl/MutateAdmission", "pluginv2.AdmissionRequest", "pluginv2.MutationResponse", false,
         false}}},
      {"pluginv2.ResourceConversion",
       "backend.proto",
       {{"/pluginv2.ResourceConversion/ConvertObjects", "pluginv2.ConversionRequest", "pluginv2.ConversionResponse",
         false, false}}},
      {"plugin.GRPCBroker",
       "plugin/grpc_broker.proto",
       {{"/plugin.GRPCBroker/StartStream", "plugin.ConnInfo", "plugin.ConnInfo", true, true}}},
      {"plugin.GRPCController",
       "plugin/grpc_controller.proto",
       {{"/plugin.GRPCController/Shutdown", "plugin.Empty", "plugin.Empty", false, false}}},
      {"plugin.GRPCStdio",
       "plugin/grpc_stdio.proto",
       {{"/plugin.GRPCStdio/StreamStdio", "google.protobuf.Empty", "plugin.StdioData", false, true}}},
      {"grpc.health.v1.Health",
       "grpc/health/v1/health.proto",
       {{"/grpc.health.v1.Health/Check", "grpc.health.v1.HealthCheckRequest", "grpc.health.v1.HealthCheckResponse",
         false, false},
        {"/grpc.health.v1.Health/List", "grpc.health.v1.HealthListRequest", "grpc.health.v1.HealthListResponse", false,
         false},
        {"/grpc.health.v1.Health/Watch", "grpc.health.v1.HealthCheckRequest", "grpc.health.v1.HealthCheckResponse",
         false, true}}},
      {"grpc.reflection.v1.ServerReflection",
       "grpc/reflection/v1/reflection.proto",
       {{"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", "grpc.reflection.v1.ServerReflectionRequest",
         "grpc.reflection.v1.ServerReflectionResponse", true, true}}},
      {"grpc.reflection.v1alpha.ServerReflection",
       "grpc/reflection/v1alpha/reflection.proto",
       {{"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
         "grpc.reflection.v1alpha.ServerReflectionRequest", "grpc.reflection.v1alpha.ServerReflectionResponse", true,
         true}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.service);
    const gpb::ServiceDescriptor* s = Pool().FindServiceByName(c.service);
    ASSERT_NE(s, nullptr);
    // The directory is part of the name: the plugin schemas are registered under "plugin/", while
    // backend.proto has none.
    EXPECT_EQ(s->file()->name(), c.file);
    // Fatal, because the loop indexes the expected methods by the position in the descriptor. With
    // more methods in the schema than in the table it would read past the end of the vector.
    ASSERT_EQ(s->method_count(), static_cast<int>(c.methods.size()));
    for (int i = 0; i < s->method_count(); ++i) {
      const gpb::MethodDescriptor* m = s->method(i);
      const Method& want = c.methods[i];
      // The path is put together in the way gRPC does it: for service pluginv2.Data and method
      // QueryData it is "/pluginv2.Data/QueryData". Renaming the package, the service or the
      // method changes the address that a client calls.
      EXPECT_EQ("/" + s->full_name() + "/" + m->name(), want.path);
      // The trace names only the service, so the path is added here to tell its methods apart.
      EXPECT_EQ(m->input_type()->full_name(), want.input) << want.path;
      EXPECT_EQ(m->output_type()->full_name(), want.output) << want.path;
      EXPECT_EQ(m->client_streaming(), want.client_streaming) << want.path;
      EXPECT_EQ(m->server_streaming(), want.server_streaming) << want.path;
    }
  }
  // Every file of the package carries exactly the services above.
  EXPECT_EQ(pluginv2::QueryDataRequest::descriptor()->file()->service_count(), 6);
}

// A request with every kind of field survives encoding and decoding unchanged.
TEST(BackendProto, QueryDataRequestRoundTrip) {
  // The pointers taken below from the mutable accessors refer to parts inside this request. The
  // request owns them, so nothing is freed by hand and they must not be used after it is gone.
  pluginv2::QueryDataRequest req;
  pluginv2::PluginContext* pc = req.mutable_plugincontext();
  pc->set_orgid(7);
  pc->set_pluginid("orvane-quillet-datasource");
  pc->mutable_user()->set_login("admin");
  pc->mutable_user()->set_role("Admin");
  pluginv2::DataSourceInstanceSettings* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(-3);
  ds->set_uid("abc");
  ds->set_basicauthenabled(true);
  // The length is given because the text holds a zero byte: seven characters of JSON, then 0x00
  // and 0xff make 9. Without it the string would end after seven. The last byte is not valid
  // UTF-8, which a bytes field accepts.
  ds->set_jsondata(std::string("{\"a\":1}\0\xff", 9));
  (*ds->mutable_decryptedsecurejsondata())["password"] = "s3cret";
  (*pc->mutable_orvaneconfig())["app_url"] = "http://localhost:3000";
  // The accessor has a trailing underscore because namespace is a C++ keyword; the field in the
  // schema is still called namespace.
  pc->set_namespace_("default");
  pc->set_useragent("Orvane/10.0.0 (linux; amd64)");
  (*req.mutable_headers())["Authorization"] = "Bearer x";
  pluginv2::DataQuery* q = req.add_queries();
  q->set_refid("A");
  q->set_maxdatapoints(-1);
  q->set_intervalms(1000);
  // These values do not fit in 32 bits, so a narrowing anywhere on the way would show up as a
  // difference.
  q->mutable_timerange()->set_fromepochms(1700000000000);
  q->mutable_timerange()->set_toepochms(1700000360000);
  q->set_json("{\"queryText\":\"x\"}");
  // The second query sets nothing but its id, which provides a message without a time range for
  // the presence check at the end.
  req.add_queries()->set_refid("B");
  // JSON has the number 1 and is therefore written. ARROW is 0 and would be left out, so it would
  // not exercise the field.
  req.set_format(pluginv2::JSON);

  const std::string wire = req.SerializeAsString();
  pluginv2::QueryDataRequest back;
  ASSERT_TRUE(back.ParseFromString(wire));
  // The messages are compared and not their bytes, since the order of map entries in the encoding
  // is not guaranteed. Equals also sees differences in presence, and the decoded message is
  // printed on failure.
  EXPECT_TRUE(gpb::util::MessageDifferencer::Equals(req, back)) << back.DebugString();
  // States the size separately, so that bytes cut off at the embedded zero already while the
  // request was filled in are noticed; both messages would then be equal and wrong.
  EXPECT_EQ(back.plugincontext().datasourceinstancesettings().jsondata().size(), 9u);
  ASSERT_EQ(back.queries_size(), 2);
  // Message fields keep whether they were set: the second query never had a time range, the user
  // was filled in, and the app settings were not touched.
  EXPECT_FALSE(back.queries(1).has_timerange());
  EXPECT_TRUE(back.plugincontext().has_user());
  EXPECT_FALSE(back.plugincontext().has_appinstancesettings());
}

// Exact bytes: plain (not zig-zag) varints for negative int64, zero values left out, enum as varint,
// repeated bytes one record each. The Python check decodes the same bytes.
TEST(BackendProto, ExactEncoding) {
  // The expected bytes read as 0a 01 41 for field 1 with the text "A", then 10 as the tag of field
  // 2, then -1. As a plain varint -1 takes ten bytes, nine times seven bits and one last bit;
  // zig-zag would need the single byte 01.
  pluginv2::DataQuery q;
  q.set_refid("A");
  q.set_maxdatapoints(-1);
  // Setting zero is the same as not setting the field: it has no presence, so no tag for field 3
  // appears in the output.
  q.set_intervalms(0);
  EXPECT_EQ(Hex(q.SerializeAsString()), "0a014110ffffffffffffffffff01");

  pluginv2::DataResponse r;
  r.add_frames("xy");
  // An empty element of a repeated field is still an element and is written as 0a 00. Dropping it
  // would change the number of frames that the receiver counts.
  r.add_frames("");
  r.set_status(200);
  r.set_format(pluginv2::JSON);
  // Fields come out in order of their numbers. The tag 20 is field 4, and 200 is split into
  // seven-bit groups, low group first: 0x48 with the continuation bit gives c8, then 01. The tag
  // 30 is field 6 with the value 1 for JSON.
  EXPECT_EQ(Hex(r.SerializeAsString()),
            "0a027879"
            "0a00"
            "20c801"
            "3001");

  // A message with nothing set encodes to no bytes at all, and reading its format gives the zero
  // value. A sender that leaves the field out is therefore understood to mean ARROW.
  pluginv2::QueryDataRequest empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  EXPECT_EQ(empty.format(), pluginv2::ARROW);
}

// Feeds hand-written bytes to the parser to show that data outside the schema is accepted and kept
// instead of failing the parse.
TEST(BackendProto, UnknownFieldsAndOpenEnums) {
  // AppInstanceSettings with fields 1 (varint 5) and 2 (text "x"), then jsonData "{}".
  pluginv2::AppInstanceSettings app;
  // A hex escape in C++ takes in as many hex digits as follow it. The texts here begin with x and
  // a brace, which are not hex digits; a letter from a to f in their place would be swallowed by
  // the length byte before it.
  ASSERT_TRUE(app.ParseFromString(std::string("\x08\x05\x12\x01x\x1a\x02{}", 9)));
  EXPECT_EQ(app.jsondata(), "{}");
  // The message has no fields 1 and 2, so both records end up in its unknown field set, while
  // field 3 is read as usual.
  EXPECT_EQ(app.GetReflection()->GetUnknownFields(app).field_count(), 2);

  // format = 7 is kept as a number.
  pluginv2::QueryDataRequest req;
  // The tag 0x20 is field 4 as a varint, which is the format field, followed by its value.
  ASSERT_TRUE(req.ParseFromString(std::string("\x20\x07", 2)));
  // The value matches no named constant, so code that switches over a format needs a branch for
  // other numbers.
  EXPECT_EQ(static_cast<int>(req.format()), 7);
  EXPECT_EQ(Hex(req.SerializeAsString()), "2007");

  // A map entry without a value reads as the value's zero value.
  pluginv2::CallResourceRequest call;
  // The tag 0x2a is field 5, the headers, with 3 bytes of content: 0a 01 and "k" as the key in
  // field 1 of the entry. Field 2, the value, is absent.
  ASSERT_TRUE(call.ParseFromString(std::string("\x2a\x03\x0a\x01k", 5)));
  // The key is asserted first because at() does not insert a missing key and must only be called
  // for one that is present.
  ASSERT_EQ(call.headers().count("k"), 1u);
  EXPECT_EQ(call.headers().at("k").values_size(), 0);
}

// These cases span several packages, so the names are given in full and used for the lookup as
// they are. The table has no column for cardinality: maps and repeated messages appear in it as
// TYPE_MESSAGE, just like single ones.
TEST(PluginProtos, FieldNumbers) {
  const struct {
    const char* message;
    const char* field;
    int number;
    FD::Type type;
  } kCases[] = {
      {"plugin.StdioData", "channel", 1, FD::TYPE_ENUM},
      {"plugin.StdioData", "data", 2, FD::TYPE_BYTES},
      {"plugin.ConnInfo", "service_id", 1, FD::TYPE_UINT32},
      {"plugin.ConnInfo", "network", 2, FD::TYPE_STRING},
      {"plugin.ConnInfo", "address", 3, FD::TYPE_STRING},
      {"plugin.ConnInfo", "knock", 4, FD::TYPE_MESSAGE},
      {"plugin.ConnInfo.Knock", "knock", 1, FD::TYPE_BOOL},
      {"plugin.ConnInfo.Knock", "ack", 2, FD::TYPE_BOOL},
      {"plugin.ConnInfo.Knock", "error", 3, FD::TYPE_STRING},
      {"grpc.health.v1.HealthCheckRequest", "service", 1, FD::TYPE_STRING},
      {"grpc.health.v1.HealthCheckResponse", "status", 1, FD::TYPE_ENUM},
      {"grpc.health.v1.HealthListResponse", "statuses", 1, FD::TYPE_MESSAGE},
      {"google.rpc.Status", "code", 1, FD::TYPE_INT32},
      {"google.rpc.Status", "message", 2, FD::TYPE_STRING},
      {"google.rpc.Status", "details", 3, FD::TYPE_MESSAGE},
      {"google.rpc.ErrorInfo", "reason", 1, FD::TYPE_STRING},
      {"google.rpc.ErrorInfo", "domain", 2, FD::TYPE_STRING},
      {"google.rpc.ErrorInfo", "metadata", 3, FD::TYPE_MESSAGE},
      {"grpc.reflection.v1.ServerReflectionRequest", "file_containing_symbol", 4, FD::TYPE_STRING},
      {"grpc.reflection.v1.ServerReflectionRequest", "list_services", 7, FD::TYPE_STRING},
      {"grpc.reflection.v1.ServerReflectionResponse", "error_response", 7, FD::TYPE_MESSAGE},
      {"grpc.reflection.v1alpha.ServerReflectionResponse", "list_services_response", 6, FD::TYPE_MESSAGE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const gpb::Descriptor* d = Pool().FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr);
    const FD* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->type(), c.type);
  }
  EXPECT_EQ(Pool().FindMessageTypeByName("plugin.Empty")->field_count(), 0);
  // These lookups take the full name of the field, with its message in front. They add what the
  // type column cannot show, namely which of the message-typed fields are maps or lists.
  EXPECT_TRUE(Pool().FindFieldByName("grpc.health.v1.HealthListResponse.statuses")->is_map());
  EXPECT_TRUE(Pool().FindFieldByName("google.rpc.ErrorInfo.metadata")->is_map());
  EXPECT_TRUE(Pool().FindFieldByName("google.rpc.Status.details")->is_repeated());
}

// An error source travels as an ErrorInfo packed into the details of a google.rpc.Status.
TEST(RichErrorModel, ErrorInfoInStatusDetails) {
  google::rpc::ErrorInfo info;
  (*info.mutable_metadata())["errorSource"] = "downstream";
  google::rpc::Status status;
  status.set_code(2);
  status.set_message("boom");
  // PackFrom stores the encoded bytes of the message together with its type name, so a later
  // change to info would not reach the status.
  status.add_details()->PackFrom(info);
  // The type is recorded as a default prefix and the full message name. Renaming the message or
  // its package would stop receivers from recognizing the detail.
  EXPECT_EQ(status.details(0).type_url(), "type.googleapis.com/google.rpc.ErrorInfo");

  google::rpc::Status back;
  ASSERT_TRUE(back.ParseFromString(status.SerializeAsString()));
  google::rpc::ErrorInfo info_back;
  // UnpackTo returns false if the recorded type is not the one asked for or the bytes do not
  // parse, so its result has to be checked before the message is read.
  ASSERT_TRUE(back.details(0).UnpackTo(&info_back));
  EXPECT_EQ(info_back.metadata().at("errorSource"), "downstream");
}

}  // namespace
