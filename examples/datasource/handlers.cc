#include "handlers.h"

#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/usage_fault.h"
#include "data/field.h"
#include "data/frame.h"
#include "data/frame_json.h"
#include "json/reader.h"
#include "json/typed.h"
#include "json/writer.h"

namespace orvane::examples::datasource {
namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(10);

// The answer of "echo": the request as JSON.
struct ResourceEcho {
  std::string method, path, url, body;
};
ORVANE_JSON_MEMBERS(ResourceEcho, method, path, url, body)

backend::CallResourceResponse Response(int status, std::string body) {
  backend::CallResourceResponse r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

// What a chunked query's model asks for.
struct ChunkModel {
  int64_t frames = 2;
  int64_t rows = 3;
  bool fail = false;
};
ORVANE_JSON_MEMBERS(ChunkModel, frames, rows, fail)

base::Result<ChunkModel> ReadChunkModel(const backend::DataQuery& q) {
  ORVANE_ASSIGN_OR_RETURN(ChunkModel m, q.DecodeModel<ChunkModel>());
  if (m.frames < 0 || m.frames > kMaxChunkFrames) {
    return base::Errorf("frames must be from 0 to %lld", static_cast<long long>(kMaxChunkFrames));
  }
  if (m.rows < 0 || m.rows > kMaxChunkRows) {
    return base::Errorf("rows must be from 0 to %lld", static_cast<long long>(kMaxChunkRows));
  }
  if (m.frames * m.rows > kMaxChunkValues) {
    return base::Errorf("frames times rows must be at most %lld", static_cast<long long>(kMaxChunkValues));
  }
  return m;
}

// An object under admission: only its name matters here.
struct NamedObject {
  std::string name;
};
ORVANE_JSON_MEMBERS(NamedObject, name)

// Whether `object` is a JSON object with a non-empty string member "name".
bool HasName(std::string_view object) {
  base::Result<NamedObject> named = json::Decode<NamedObject>(object);
  return named.ok() && !named->name.empty();
}

backend::StatusResult Invalid(std::string message) {
  return backend::StatusResult{"Failure", std::move(message), "Invalid", 400};
}

// Whether `err` is the JSON reader's refusal of too deep a nesting, which is the reader's limit
// rather than a malformed object, and says so.
bool NestedTooDeeply(const base::Error& err) {
  const auto* e = base::As<json::ReaderError>(err);
  return e != nullptr && e->message().starts_with("exceeded max depth");
}

std::string TooDeepMessage() {
  return base::StrFormat("object is nested deeper than %zu levels", json::Reader::kMaxDepth);
}

}  // namespace

base::Result<std::string> WithMember(std::string_view object, std::string_view key, std::string_view value) {
  // The map sorts the names, and its values are views into `object` and `value`, so both must stay
  // alive until the writer has copied them into `out`.
  std::map<std::string, std::string_view, std::less<>> members;
  if (!object.empty()) {
    json::Reader r(object);
    if (r.Peek() != json::Kind::kObject) return base::New("not a JSON object");
    r.ReadObjectStart();
    std::string_view name;
    while (r.NextMember(name)) {
      std::string owned(name);  // `name` is only valid until the next string is read
      std::string_view raw;
      // Capture takes the value's own text, so 1.10 stays 1.10 and a large integer loses no
      // digits. A failure leaves the loop and is returned below.
      if (!r.Capture(raw)) break;
      members.insert_or_assign(std::move(owned), raw);
    }
    if (!r.ok() || !r.ReadEnd()) return r.error();
  }
  // Set after all members are read, so it replaces a member of the same name instead of being
  // overwritten by it.
  members.insert_or_assign(std::string(key), value);
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    // Raw adds no quotes, so `value` has to be JSON text itself: true gives a boolean, and a
    // string would need its own quotes.
    w.Raw(v);
  }
  w.EndObject();
  return out;
}

base::Result<int64_t> ParseCount(std::string_view path) {
  constexpr std::string_view kPrefix = "count/";
  const std::string_view digits = path.substr(kPrefix.size());
  const int64_t n = base::ParseInt<int64_t>(digits).value_or(-1);
  if (n < 0 || n > kMaxCount) {
    return base::Errorf("count must be a whole number from 0 to %lld, got \"%.*s\"", static_cast<long long>(kMaxCount),
                        static_cast<int>(digits.size()), digits.data());
  }
  return n;
}

ExampleHandlers::ExampleHandlers() {
  namespace resource = backend::resource;
  resources_.Any("echo", [](const base::Context&, const resource::Request& r) {
    return base::Result<backend::CallResourceResponse>(
        resource::JSON(200, ResourceEcho{r.Raw.Method, r.Raw.Path, r.Raw.URL, r.Raw.Body}));
  });
  resources_.HandleSend(
      resource::Router::kAnyMethod, "parts",
      [](const base::Context&, const resource::Request&, backend::CallResourceResponseSender& sender) {
        // Only the first part carries the status; the later ones continue its body.
        ORVANE_RETURN_IF_ERROR(sender.Send(Response(200, "1")));
        ORVANE_RETURN_IF_ERROR(sender.Send(Response(0, "2")));
        return sender.Send(Response(0, "3"));
      });
  resources_.NotFound([](const base::Context&, const resource::Request&) {
    return base::Result<backend::CallResourceResponse>(Response(404, "not found"));
  });
}

base::Error ExampleHandlers::CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                                          backend::CallResourceResponseSender& sender) {
  return resources_.CallResource(ctx, req, sender);
}

base::Result<backend::SubscribeStreamResponse> ExampleHandlers::SubscribeStream(
    const base::Context&, const backend::SubscribeStreamRequest& req) {
  backend::SubscribeStreamResponse resp;
  if (req.Path == "ok") {
    resp.Status = backend::SubscribeStreamStatus::kOk;
    resp.InitialData.emplace(json::RawMessage{R"({"hello":"world"})"});
  } else if (req.Path == "denied") {
    resp.Status = backend::SubscribeStreamStatus::kPermissionDenied;
  } else {
    resp.Status = backend::SubscribeStreamStatus::kNotFound;
  }
  return resp;
}

base::Result<backend::PublishStreamResponse> ExampleHandlers::PublishStream(const base::Context&,
                                                                            const backend::PublishStreamRequest& req) {
  backend::PublishStreamResponse resp;
  if (req.Path == "ok") {
    resp.Status = backend::PublishStreamStatus::kOk;
    resp.Data = req.Data;
  } else {
    resp.Status = backend::PublishStreamStatus::kPermissionDenied;
  }
  return resp;
}

base::Error ExampleHandlers::RunStream(const base::Context& ctx, const backend::RunStreamRequest& req,
                                       backend::StreamSender& sender) {
  const std::string_view path = req.Path;
  if (path.starts_with("count/")) {
    // For "count/0" the loop never runs: the stream succeeds without sending even the schema.
    ORVANE_ASSIGN_OR_RETURN(int64_t n, ParseCount(path));
    // One frame, its single value changed per packet: the schema goes with the first packet only.
    auto frame = data::NewFrame("count", data::NewField("n", std::nullopt, std::vector<int64_t>{0}));
    data::Field& field = *frame->Fields[0];
    for (int64_t i = 0; i < n; ++i) {
      // The value must be set before each send, since the same frame is used for every packet.
      // `field` refers into `frame` and is valid only while that lives.
      field.Set<int64_t>(0, i);
      ORVANE_RETURN_IF_ERROR(sender.SendFrame(*frame, i == 0 ? data::IncludeAll : data::IncludeDataOnly));
    }
    return nullptr;
  }
  if (path == "ticker") {
    // The loop has no end of its own; only a failed send or a cancelled context leaves it.
    for (int64_t i = 0;; ++i) {
      ORVANE_RETURN_IF_ERROR(sender.SendJSON(base::StrFormat("{\"tick\":%lld}", static_cast<long long>(i))));
      // Wakes at once when the host cancels the stream; then the stream simply ends.
      if (ctx.WaitFor(kTickInterval)) return nullptr;
    }
  }
  if (path == "fail") return base::New("stream failed");
  // Leaves by an exception, unlike "fail", which returns an ordinary error.
  if (path == "throw") base::ThrowUsageFault("stream handler failed on purpose");
  return base::Errorf("stream not found: %s", req.Path.c_str());
}

base::Error ExampleHandlers::QueryChunkedData(const base::Context& ctx, const backend::QueryChunkedDataRequest& req,
                                              backend::ChunkedDataWriter& writer) {
  for (const backend::DataQuery& q : req.Queries) {
    base::Result<ChunkModel> model = ReadChunkModel(q);
    if (!model.ok()) {
      ORVANE_RETURN_IF_ERROR(writer.WriteError(ctx, q.RefID, backend::Status(400), model.error()));
      continue;
    }
    if (model->fail) {
      ORVANE_RETURN_IF_ERROR(writer.WriteError(ctx, q.RefID, backend::Status(400), base::New("bad query")));
      continue;
    }
    std::vector<int64_t> values(static_cast<size_t>(model->rows));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i);
    auto frame = data::NewFrame("", data::NewField("n", std::nullopt, values));
    for (int64_t k = 0; k < model->frames; ++k) {
      ORVANE_RETURN_IF_ERROR(
          writer.WriteFrame(ctx, q.RefID, base::StrFormat("f%lld", static_cast<long long>(k)), *frame));
    }
  }
  return nullptr;
}

base::Result<backend::ValidationResponse> ExampleHandlers::ValidateAdmission(const base::Context&,
                                                                             const backend::AdmissionRequest& req) {
  backend::ValidationResponse resp;
  resp.Allowed = HasName(req.ObjectBytes);
  if (!resp.Allowed) {
    json::Reader r(req.ObjectBytes);
    resp.Result = Invalid(!r.Skip() && NestedTooDeeply(r.error()) ? TooDeepMessage() : "name is required");
  }
  return resp;
}

base::Result<backend::MutationResponse> ExampleHandlers::MutateAdmission(const base::Context&,
                                                                         const backend::AdmissionRequest& req) {
  backend::MutationResponse resp;
  base::Result<std::string> mutated = req.ObjectBytes.empty()
                                          ? base::Result<std::string>(base::New("not a JSON object"))
                                          : WithMember(req.ObjectBytes, "mutated", "true");
  if (!mutated.ok()) {
    resp.Result = Invalid(NestedTooDeeply(mutated.error()) ? TooDeepMessage() : "object must be a JSON object");
    return resp;
  }
  resp.Allowed = true;
  resp.ObjectBytes = std::move(*mutated);
  return resp;
}

base::Result<backend::ConversionResponse> ExampleHandlers::ConvertObjects(const base::Context&,
                                                                          const backend::ConversionRequest& req) {
  backend::ConversionResponse resp;
  resp.UID = req.UID;
  resp.Objects = req.Objects;
  return resp;
}

base::Result<backend::QueryConversionResponse> ExampleHandlers::ConvertQueryDataRequest(
    const base::Context&, const backend::QueryDataRequest& req) {
  backend::QueryConversionResponse resp;
  for (const backend::DataQuery& q : req.Queries) {
    backend::DataQuery converted = q;
    // One query whose model is not a JSON object fails the whole conversion, unlike a chunked
    // query. An empty model becomes {"converted":true}.
    ORVANE_ASSIGN_OR_RETURN(converted.JSON.bytes, WithMember(q.JSON.view(), "converted", "true"));
    resp.Queries.emplace_back(std::move(converted));  // written in its standard JSON form
  }
  return resp;
}

}  // namespace orvane::examples::datasource
