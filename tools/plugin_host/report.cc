#include "tools/plugin_host/report.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "data/arrow_reader.h"
#include "data/frame.h"
#include "data/frame_json.h"
#include "data/string_table.h"

namespace orvane::tools {
namespace {

base::Result<std::shared_ptr<data::Frame>> DecodeFrame(std::string_view bytes, int format) {
  if (format == pluginv2::ARROW) return data::UnmarshalArrowFrame(bytes);
  auto frame = std::make_shared<data::Frame>();
  ORVANE_RETURN_IF_ERROR(data::UnmarshalJSON(*frame, bytes));
  return frame;
}

}  // namespace

std::string FormatHealth(const pluginv2::CheckHealthResponse& health) {
  std::string out = "status: " + pluginv2::CheckHealthResponse::HealthStatus_Name(health.status());
  if (out == "status: ") out += std::to_string(static_cast<int>(health.status()));
  out += "\nmessage: " + health.message() + "\n";
  if (!health.jsondetails().empty()) out += "details: " + health.jsondetails() + "\n";
  return out;
}

base::Result<std::string> FormatQueryResponse(const pluginv2::QueryDataResponse& response) {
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
    out += r.status() != 0 ? base::StrFormat("status: %d\n", static_cast<int>(r.status()))
                           : std::string("status: (none)\n");
    if (!r.error().empty()) out += "error: " + r.error() + "\n";
    if (!r.errorsource().empty()) out += "errorSource: " + r.errorsource() + "\n";
    base::StrAppendFormat(out, "frames: %d (%s)\n", r.frames_size(),
                          format == pluginv2::ARROW ? "arrow" : "json");
    for (int i = 0; i < r.frames_size(); ++i) {
      base::Result<std::shared_ptr<data::Frame>> frame = DecodeFrame(r.frames(i), format);
      if (!frame.ok()) {
        return base::Errorf("answer \"%s\": frame %d: %s", key->c_str(), i,
                            frame.error().Message().c_str());
      }
      base::Result<std::string> table = data::StringTable(**frame, -1, -1);
      if (!table.ok()) {
        return base::Errorf("answer \"%s\": frame %d: %s", key->c_str(), i,
                            table.error().Message().c_str());
      }
      if (!(*frame)->RefID.empty()) out += "RefID: " + (*frame)->RefID + "\n";
      out += *table;
      if (!out.empty() && out.back() != '\n') out += '\n';
    }
  }
  return out;
}

MetricsSummary SummarizeMetrics(std::string_view text, std::string_view prefix, int max_lines) {
  MetricsSummary s;
  int shown = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    if (line.front() == '#') {
      if (line.substr(0, 7) == "# TYPE ") ++s.families;
      continue;
    }
    ++s.samples;
    if (shown < max_lines && line.substr(0, prefix.size()) == prefix) {
      s.sample_lines.append(line);
      s.sample_lines += '\n';
      ++shown;
    }
  }
  return s;
}

}  // namespace orvane::tools
