#include "backend/json.h"

#include <utility>

#include "data/frame_json.h"
#include "json/reader.h"
#include "json/writer.h"

namespace orvane::backend {
namespace {

// Runs `write` with the writer in HTML-escaping mode and puts its mode back.
template <class F>
base::Error Escaped(json::Writer& w, F&& write) {
  const json::Escape saved = w.escape();
  w.set_escape(json::Escape::kHTML);
  // The error is held until the mode is back, so a failed write also leaves the caller's mode as
  // it was.
  base::Error err = write();
  w.set_escape(saved);
  return err;
}

// Returns at the first frame that fails, with the array and object still open; undoing that is
// left to the caller.
base::Error WriteDataResponse(json::Writer& w, const DataResponse& d) {
  w.BeginObject();
  if (d.Error) {
    w.RawKey("error");
    w.String(d.Error.Message());
    w.RawKey("errorSource");
    w.String(d.ErrorSource.text());
  }
  // The effective status can differ from the stored one: an answer with neither error nor status
  // gives 200, and one with a plain error and no status gives 500.
  if (std::optional<Status> status = d.EffectiveStatus()) {
    w.RawKey("status");
    w.Int(status->code());
  }
  if (d.HasFramesList()) {
    w.RawKey("frames");
    w.BeginArray();
    for (const auto& frame : d.Frames) {
      ORVANE_RETURN_IF_ERROR(data::WriteFrameJSON(w, frame.get()));
    }
    w.EndArray();
  }
  w.EndObject();
  return nullptr;
}

base::Error WriteQueryDataResponse(json::Writer& w, const QueryDataResponse& q) {
  w.BeginObject();
  w.RawKey("results");
  w.BeginObject();
  for (const auto& [ref_id, answer] : q.Responses) {  // std::map: ascending byte order
    w.Key(ref_id);
    ORVANE_RETURN_IF_ERROR(WriteDataResponse(w, answer));
  }
  w.EndObject();
  w.EndObject();
  return nullptr;
}

template <class T>
base::Error ReadWhole(T& target, std::string_view data) {
  json::Reader r(data);
  // ReadEnd is tried only after a complete value, so the first error is the one returned.
  if (!ReadJSON(r, target) || !r.ReadEnd()) return r.error();
  return nullptr;
}

}  // namespace

base::Error WriteJSON(json::Writer& w, const DataResponse& response) {
  return Escaped(w, [&] { return WriteDataResponse(w, response); });
}

base::Error WriteJSON(json::Writer& w, const QueryDataResponse& response) {
  return Escaped(w, [&] { return WriteQueryDataResponse(w, response); });
}

base::Error AppendJSON(std::string& out, const DataResponse& response) {
  // A new writer escapes HTML by default, so Escaped is not needed here.
  json::Writer w(out);
  return WriteDataResponse(w, response);
}

base::Error AppendJSON(std::string& out, const QueryDataResponse& response) {
  json::Writer w(out);
  return WriteQueryDataResponse(w, response);
}

base::ValueWithError<std::string> MarshalJSON(const DataResponse& response) {
  std::string out;
  base::Error err = AppendJSON(out, response);
  return {std::move(out), std::move(err)};
}

base::ValueWithError<std::string> MarshalJSON(const QueryDataResponse& response) {
  std::string out;
  base::Error err = AppendJSON(out, response);
  return {std::move(out), std::move(err)};
}

bool ReadJSON(json::Reader& r, DataResponse& response) {
  return r.ReadObject([&](std::string_view key) {
    if (key == "error") {
      if (r.TryReadNull()) return true;
      std::string message;
      if (!r.ReadString(message)) return false;
      response.Error = base::New(std::move(message));
      return true;
    }
    if (key == "frames") {
      if (r.TryReadNull()) return true;  // null leaves the list as it was
      // Set before the array is read, so an empty array, or one whose first frame fails, still
      // marks the list present.
      response.FramesPresent = true;
      return r.ReadArray([&] {
        std::shared_ptr<data::Frame> frame;
        if (!data::ReadFrameJSON(r, frame)) return false;
        // Reached only for a frame read whole. A null element is kept as a null pointer, and a
        // repeated "frames" member adds to the same list.
        response.Frames.push_back(std::move(frame));
        return true;
      });
    }
    if (key == "status") {
      if (r.TryReadNull()) return true;
      int32_t code;
      if (!r.ReadInt32(code)) return false;
      response.Status = Status(code);
      return true;
    }
    if (key == "errorSource") {
      if (r.TryReadNull()) return true;
      std::string source;
      if (!r.ReadString(source)) return false;
      response.ErrorSource = Source(source);
      return true;
    }
    r.ReportError("bind l2", "unexpected field: " + std::string(key));
    return false;
  });
}

bool ReadJSON(json::Reader& r, QueryDataResponse& response) {
  bool found = false;
  return r.ReadObject([&](std::string_view key) {
    if (key != "results") {
      r.ReportError("bind l1", "unexpected field: " + std::string(key));
      return false;
    }
    if (found) {
      r.ReportError("read results", "already found results");
      return false;
    }
    found = true;
    response.Responses.clear();
    response.ResponsesPresent = true;
    return r.ReadObject([&](std::string_view ref_id) {
      // The name is copied first: reading the answer reads further member names.
      DataResponse& answer = response.Responses[std::string(ref_id)];
      answer = DataResponse();
      return ReadJSON(r, answer);
    });
  });
}

base::Error UnmarshalJSON(DataResponse& response, std::string_view data) { return ReadWhole(response, data); }

base::Error UnmarshalJSON(QueryDataResponse& response, std::string_view data) { return ReadWhole(response, data); }

DataResponse DeepCopy(const DataResponse& response) {
  DataResponse copy;
  std::string bytes;
  // Reading starts only after the whole answer was written, so a frame that fails leaves the copy
  // empty, even of an error that was already written.
  if (AppendJSON(bytes, response)) return copy;
  json::Reader r(bytes);
  ReadJSON(r, copy);  // the writer's own output: an error here would leave what was read
  return copy;
}

void DeepCopyInto(const QueryDataResponse& in, QueryDataResponse& out) {
  out.Responses.clear();
  out.ResponsesPresent = in.HasResponses();
  for (const auto& [ref_id, answer] : in.Responses) out.Responses.emplace(ref_id, DeepCopy(answer));
}

QueryDataResponse DeepCopy(const QueryDataResponse& response) {
  QueryDataResponse copy;
  DeepCopyInto(response, copy);
  return copy;
}

bool IsEmpty(const DataResponse& response) { return !response.HasFramesList() && !response.Error; }
bool IsEmpty(const QueryDataResponse& response) { return !response.HasResponses(); }

namespace {

// Writes the JSON form, or leaves the writer as it was when a frame cannot be written.
template <class T>
bool WriteWhole(json::Writer& w, const T& response) {
  const json::Writer::State start = w.Save();
  if (WriteJSON(w, response)) {
    w.Restore(start);
    return false;
  }
  return true;
}

}  // namespace

bool WriteJSONValue(json::Writer& w, const DataResponse& response) { return WriteWhole(w, response); }
bool WriteJSONValue(json::Writer& w, const QueryDataResponse& response) { return WriteWhole(w, response); }

bool DataResponseJSON::MarshalJSON(json::Writer& w) const {
  if (!response) {
    w.Null();
    return true;
  }
  return WriteWhole(w, *response);
}

bool QueryDataResponseJSON::MarshalJSON(json::Writer& w) const {
  if (!response) {
    w.Null();
    return true;
  }
  return WriteWhole(w, *response);
}

}  // namespace orvane::backend
