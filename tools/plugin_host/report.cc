/*
 * Turns protocol messages and a metrics text into plain text for printing. Functions that just
 * join fields return a string; those that decode frames return a Result, and the first failure
 * replaces the whole text. Frames of a query answer are decoded independently, while JSON frames
 * in stream packets and chunks go through a FrameDocuments, which remembers the last frame of each
 * key, so the caller must pass the same one for the messages of one call.
 */
#include "tools/plugin_host/report.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "data/arrow_reader.h"
#include "data/frame.h"
#include "data/frame_json.h"
#include "data/string_table.h"
#include "json/reader.h"

namespace orvane::tools {
namespace {

// Treats whatever is not ARROW as JSON, so the caller must check the format first. The frame
// starts empty, so a JSON document has to bring its own schema here.
base::Result<std::shared_ptr<data::Frame>> DecodeFrame(std::string_view bytes, int format) {
  if (format == pluginv2::ARROW) return data::UnmarshalArrowFrame(bytes);
  auto frame = std::make_shared<data::Frame>();
  ORVANE_RETURN_IF_ERROR(data::UnmarshalJSON(*frame, bytes));
  return frame;
}

}  // namespace

std::string FormatHealth(const pluginv2::CheckHealthResponse& health) {
  std::string out = "status: " + pluginv2::CheckHealthResponse::HealthStatus_Name(health.status());
  // The generated name is empty for a number outside the enum; if 7 had no name, the line would
  // read "status: 7".
  if (out == "status: ") out += std::to_string(static_cast<int>(health.status()));
  out += "\nmessage: " + health.message() + "\n";
  if (!health.jsondetails().empty()) out += "details: " + health.jsondetails() + "\n";
  return out;
}

base::Result<std::string> FormatQueryResponse(const pluginv2::QueryDataResponse& response) {
  // A protobuf map has no fixed iteration order, so the keys are sorted to make the text
  // repeatable. The pointers stay valid because the response is not changed.
  std::vector<const std::string*> keys;
  for (const auto& entry : response.responses()) keys.push_back(&entry.first);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });

  std::string out;
  for (const std::string* key : keys) {
    const pluginv2::DataResponse& r = response.responses().at(*key);
    const int format = static_cast<int>(r.format());
    if (format != pluginv2::ARROW && format != pluginv2::JSON) {
      return base::Errorf("answer \"%s\": unsupported frame format %d", key->c_str(), format);
    }
    if (!out.empty()) out += "\n";
    out += "refId: " + *key + "\n";
    // An unset status reads as 0, so 0 is shown as "(none)".
    out += r.status() != 0 ? base::StrFormat("status: %d\n", static_cast<int>(r.status()))
                           : std::string("status: (none)\n");
    if (!r.error().empty()) out += "error: " + r.error() + "\n";
    if (!r.errorsource().empty()) out += "errorSource: " + r.errorsource() + "\n";
    base::StrAppendFormat(out, "frames: %d (%s)\n", r.frames_size(), format == pluginv2::ARROW ? "arrow" : "json");
    for (int i = 0; i < r.frames_size(); ++i) {
      base::Result<std::shared_ptr<data::Frame>> frame = DecodeFrame(r.frames(i), format);
      if (!frame.ok()) {
        return base::Errorf("answer \"%s\": frame %d: %s", key->c_str(), i, frame.error().Message().c_str());
      }
      base::Result<std::string> table = data::StringTable(**frame, -1, -1);
      if (!table.ok()) {
        return base::Errorf("answer \"%s\": frame %d: %s", key->c_str(), i, table.error().Message().c_str());
      }
      if (!(*frame)->RefID.empty()) out += "RefID: " + (*frame)->RefID + "\n";
      out += *table;
      // Without this, a table lacking a final newline would run into the text that follows.
      if (!out.empty() && out.back() != '\n') out += '\n';
    }
  }
  return out;
}

// `max_lines` limits just the copied lines; counting goes on to the end. With prefix "go_" and one
// line allowed, the lines "# TYPE up gauge", "up 1", "go_a 2" and "go_b 3" give 1 family, 3
// samples and the single line "go_a 2".
MetricsSummary SummarizeMetrics(std::string_view text, std::string_view prefix, int max_lines) {
  MetricsSummary s;
  int shown = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still handled; the text then becomes empty and ends the
    // loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    if (line.front() == '#') {
      if (line.substr(0, 7) == "# TYPE ") ++s.families;
      continue;
    }
    ++s.samples;
    // substr stops at the end of the line, so a line shorter than the prefix fails to match, while
    // an empty prefix matches any sample.
    if (shown < max_lines && line.substr(0, prefix.size()) == prefix) {
      s.sample_lines.append(line);
      s.sample_lines += '\n';
      ++shown;
    }
  }
  return s;
}

namespace {

std::string FormatResult(const pluginv2::StatusResult& r) {
  return base::StrFormat("result: %s %d %s: %s\n", r.status().c_str(), static_cast<int>(r.code()), r.reason().c_str(),
                         r.message().c_str());
}

// An empty `name` marks a value that the generated enum does not know, and its number is printed
// instead.
template <class Enum>
std::string EnumText(const std::string& name, Enum value) {
  return name.empty() ? std::to_string(static_cast<int>(value)) : name;
}

base::Result<std::string> Table(const data::Frame& frame) {
  ORVANE_ASSIGN_OR_RETURN(std::string table, data::StringTable(frame, -1, -1));
  if (!table.empty() && table.back() != '\n') table += '\n';
  return table;
}

}  // namespace

std::string FormatResourcePart(const pluginv2::CallResourceResponse& part, int number) {
  std::string out = base::StrFormat("part %d: status %d\n", number, static_cast<int>(part.code()));
  // Copied into a std::map because the protobuf map is unordered. A header with two values gives
  // two lines, and one without values gives none.
  std::map<std::string, const pluginv2::StringList*> headers;
  for (const auto& [name, values] : part.headers()) headers[name] = &values;
  for (const auto& [name, values] : headers) {
    for (const std::string& v : values->values()) out += name + ": " + v + "\n";
  }
  out += "body: " + part.body() + "\n";
  return out;
}

std::string FormatSubscribe(const pluginv2::SubscribeStreamResponse& resp) {
  std::string out =
      "status: " + EnumText(pluginv2::SubscribeStreamResponse::Status_Name(resp.status()), resp.status()) + "\n";
  if (!resp.data().empty()) out += "data: " + resp.data() + "\n";
  return out;
}

std::string FormatPublish(const pluginv2::PublishStreamResponse& resp) {
  std::string out =
      "status: " + EnumText(pluginv2::PublishStreamResponse::Status_Name(resp.status()), resp.status()) + "\n";
  if (!resp.data().empty()) out += "data: " + resp.data() + "\n";
  return out;
}

std::string FormatValidation(const pluginv2::ValidationResponse& resp) {
  std::string out = std::string("allowed: ") + (resp.allowed() ? "true" : "false") + "\n";
  // Presence decides, not content: a result that was sent with empty fields still prints its line.
  if (resp.has_result()) out += FormatResult(resp.result());
  for (const std::string& w : resp.warnings()) out += "warning: " + w + "\n";
  return out;
}

std::string FormatMutation(const pluginv2::MutationResponse& resp) {
  std::string out = std::string("allowed: ") + (resp.allowed() ? "true" : "false") + "\n";
  if (resp.has_result()) out += FormatResult(resp.result());
  for (const std::string& w : resp.warnings()) out += "warning: " + w + "\n";
  out += "object: " + resp.object_bytes() + "\n";
  return out;
}

std::string FormatConversion(const pluginv2::ConversionResponse& resp) {
  std::string out = "uid: " + resp.uid() + "\n";
  if (resp.has_result()) out += FormatResult(resp.result());
  for (int i = 0; i < resp.objects_size(); ++i) {
    // The raw bytes are joined outside the format call, since "%s" would stop at the first zero
    // byte.
    out +=
        base::StrFormat("object %d (%s): ", i, resp.objects(i).content_type().c_str()) + resp.objects(i).raw() + "\n";
  }
  return out;
}

base::Result<std::shared_ptr<data::Frame>> FrameDocuments::Read(const std::string& key, std::string_view doc) {
  // A new key gets an empty slot. The reference points into the map, so assigning to `slot`
  // replaces the stored frame.
  std::shared_ptr<data::Frame>& slot = frames_[key];
  // A document with a schema starts the frame afresh; one with data only fills the last one.
  bool has_schema = false;
  {
    // This first pass looks only at member names, and Skip moves past the value after each one.
    // Errors are not reported here, because UnmarshalJSON reads the document again.
    json::Reader r(doc);
    std::string_view member;
    if (r.ReadObjectStart()) {
      while (r.NextMember(member)) {
        if (member == "schema") has_schema = true;
        r.Skip();
      }
    }
  }
  // Making a new object leaves frames returned earlier untouched. A data-only document is read
  // into the stored frame instead, so holders of that pointer see it change. For a data-only
  // document under a new key, the frame is empty and the decoder's error is returned.
  if (has_schema || !slot) slot = std::make_shared<data::Frame>();
  ORVANE_RETURN_IF_ERROR(data::UnmarshalJSON(*slot, doc));
  return slot;
}

// An object with just "data" passes, while an empty object, an array, or an object with "data" and
// "x" does not. ReadEnd also rejects an object followed by more text.
bool IsFrameDocument(std::string_view bytes) {
  json::Reader r(bytes);
  if (r.Peek() != json::Kind::kObject || !r.ReadObjectStart()) return false;
  std::string_view member;
  int members = 0;
  while (r.NextMember(member)) {
    if (member != "schema" && member != "data") return false;
    ++members;
    r.Skip();
  }
  return r.ok() && r.ReadEnd() && members > 0;
}

// Frame packets share the empty key, so `docs` must serve one stream: with two, a data-only packet
// could land in the other stream's frame.
base::Result<std::string> FormatStreamPacket(FrameDocuments& docs, int64_t number,
                                             const pluginv2::StreamPacket& packet) {
  if (!IsFrameDocument(packet.data())) {
    return base::StrFormat("packet %lld: ", static_cast<long long>(number)) + packet.data() + "\n";
  }
  base::Result<std::shared_ptr<data::Frame>> frame = docs.Read("", packet.data());
  if (!frame.ok()) return base::Wrap(frame.error(), base::StrFormat("packet %lld", static_cast<long long>(number)));
  ORVANE_ASSIGN_OR_RETURN(std::string table, Table(**frame));
  return base::StrFormat("packet %lld: frame\n", static_cast<long long>(number)) + table;
}

base::Result<std::string> FormatChunk(FrameDocuments& docs, const pluginv2::QueryChunkedDataResponse& chunk) {
  // An error takes precedence over a frame sent with it, and a chunk with neither prints just its
  // refId and status. Since this comes before the format check, such a chunk is accepted with any
  // format number.
  if (!chunk.error().empty() || chunk.frame().empty()) {
    std::string out = base::StrFormat("refId: %s status: %d", chunk.refid().c_str(), static_cast<int>(chunk.status()));
    if (!chunk.error().empty()) out += " error: " + chunk.error();
    if (!chunk.errorsource().empty()) out += " errorSource: " + chunk.errorsource();
    return out + "\n";
  }
  const int format = static_cast<int>(chunk.format());
  if (format != pluginv2::ARROW && format != pluginv2::JSON) {
    return base::Errorf("chunk \"%s\"/\"%s\": unsupported frame format %d", chunk.refid().c_str(),
                        chunk.frameid().c_str(), format);
  }
  // Arrow bytes carry their own schema and bypass `docs`. A JSON chunk with refId "A" and frameId
  // "f1" is kept under "A-f1", where a later data-only chunk of the same pair finds the schema.
  base::Result<std::shared_ptr<data::Frame>> frame =
      format == pluginv2::ARROW ? data::UnmarshalArrowFrame(chunk.frame())
                                : docs.Read(chunk.refid() + "-" + chunk.frameid(), chunk.frame());
  if (!frame.ok()) {
    return base::Errorf("chunk \"%s\"/\"%s\": %s", chunk.refid().c_str(), chunk.frameid().c_str(),
                        frame.error().Message().c_str());
  }
  ORVANE_ASSIGN_OR_RETURN(std::string table, Table(**frame));
  return base::StrFormat("refId: %s frameId: %s status: %d (%s)\n", chunk.refid().c_str(), chunk.frameid().c_str(),
                         static_cast<int>(chunk.status()), format == pluginv2::ARROW ? "arrow" : "json") +
         table;
}

}  // namespace orvane::tools
