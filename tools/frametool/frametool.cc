#include "tools/frametool/frametool.h"

#include <memory>

#include "base/strings.h"
#include "data/arrow_frame.h"
#include "data/arrow_reader.h"
#include "data/frame.h"
#include "data/frame_json.h"
#include "data/string_table.h"
#include "backend/json.h"

namespace orvane::tools {
namespace {

base::Result<int> IntOption(const std::string& option, const std::string& value) {
  base::Result<int> v = base::ParseInt<int>(value);
  if (!v.ok()) return base::Errorf("%s: \"%s\" is not a whole number", option.c_str(), value.c_str());
  return v;
}

base::Result<std::shared_ptr<data::Frame>> ReadFrameDocument(std::string_view input) {
  auto frame = std::make_shared<data::Frame>();
  if (base::Error err = data::UnmarshalJSON(*frame, input)) return base::Wrap(err, "read frame JSON");
  return frame;
}

// The short form, used as an error because errors have to fit on one line; FrametoolUsage gives
// the full text.
base::Error Usage() {
  return base::New("usage: frametool arrow|json|from-arrow|table|response [options] (see frametool --help)");
}

}  // namespace

std::string FrametoolUsage() {
  return "usage: frametool COMMAND [options] < input > output\n"
         "\n"
         "commands:\n"
         "  arrow                         frame JSON document in, its Arrow IPC file out\n"
         "  json [--include all|data|schema]\n"
         "                                frame JSON document in, the kit's frame JSON out\n"
         "  from-arrow                    Arrow IPC frame file in, its full frame JSON document out\n"
         "  table [--max-fields N] [--max-rows N]\n"
         "                                frame JSON document in, the frame as a text table out\n"
         "  response                      query-response JSON in, the kit's query-response JSON out\n"
         "\n"
         "Bad input: exit status 1, a one-line error on standard error, nothing on standard output.\n";
}

base::Result<std::string> RunFrametool(const std::vector<std::string>& args, std::string_view input) {
  if (args.empty()) return Usage();
  const std::string& cmd = args[0];
  if (cmd != "arrow" && cmd != "json" && cmd != "from-arrow" && cmd != "table" && cmd != "response") {
    return base::Errorf("unknown command \"%s\"", cmd.c_str());
  }
  // Options as name/value pairs, checked against what the command accepts.
  data::FrameInclude include = data::IncludeAll;
  int max_fields = -1;
  int max_rows = -1;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool valued =
        (cmd == "json" && a == "--include") || (cmd == "table" && (a == "--max-fields" || a == "--max-rows"));
    if (!valued) {
      return base::Errorf("%s: unexpected argument \"%s\"", cmd.c_str(), a.c_str());
    }
    if (i + 1 >= args.size()) return base::Errorf("%s needs a value", a.c_str());
    const std::string& v = args[++i];
    if (a == "--include") {
      if (v == "all") {
        include = data::IncludeAll;
      } else if (v == "data") {
        include = data::IncludeDataOnly;
      } else if (v == "schema") {
        include = data::IncludeSchemaOnly;
      } else {
        return base::Errorf("--include: want all, data or schema, got \"%s\"", v.c_str());
      }
    } else if (a == "--max-fields") {
      ORVANE_ASSIGN_OR_RETURN(max_fields, IntOption(a, v));
    } else {
      ORVANE_ASSIGN_OR_RETURN(max_rows, IntOption(a, v));
    }
  }

  if (cmd == "arrow") {
    ORVANE_ASSIGN_OR_RETURN(auto frame, ReadFrameDocument(input));
    base::Result<std::string> file = data::MarshalArrow(*frame);
    if (!file.ok()) return base::Wrap(file.error(), "write Arrow file");
    return file;
  }
  if (cmd == "json") {
    ORVANE_ASSIGN_OR_RETURN(auto frame, ReadFrameDocument(input));
    base::Result<std::string> doc = data::FrameToJSON(*frame, include);
    if (!doc.ok()) return base::Wrap(doc.error(), "write frame JSON");
    return doc;
  }
  if (cmd == "from-arrow") {
    base::Result<std::shared_ptr<data::Frame>> frame = data::UnmarshalArrowFrame(input);
    if (!frame.ok()) return base::Wrap(frame.error(), "read Arrow file");
    base::Result<std::string> doc = data::MarshalJSON(**frame);
    if (!doc.ok()) return base::Wrap(doc.error(), "write frame JSON");
    return doc;
  }
  if (cmd == "table") {
    ORVANE_ASSIGN_OR_RETURN(auto frame, ReadFrameDocument(input));
    base::Result<std::string> table = data::StringTable(*frame, max_fields, max_rows);
    if (!table.ok()) return base::Wrap(table.error(), "draw table");
    std::string out = std::move(*table);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
  }
  if (cmd == "response") {
    backend::QueryDataResponse response;
    if (base::Error err = backend::UnmarshalJSON(response, input)) {
      return base::Wrap(err, "read query response JSON");
    }
    auto doc = backend::MarshalJSON(response);
    if (!doc.ok()) return base::Wrap(doc.error(), "write query response JSON");
    return std::move(doc).value();
  }
  return Usage();
}

}  // namespace orvane::tools
