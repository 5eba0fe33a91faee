#include "tools/plugin_host/session.h"

#include <set>

#include "base/strings.h"

namespace orvane::tools {
namespace {

bool SessionWideOption(std::string_view w) {
  static const std::set<std::string_view> kOptions = {
      "--verbose",      "--mtls", "--env", "--start-timeout", "--call-timeout", "--stop-timeout", "--settings",
      "--app-settings", "--user", "--org", "--host-config",   "--time-range",   "--script",       "--port"};
  return kOptions.count(w) != 0;
}

}  // namespace

base::Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (true) {
    while (i < line.size() && space(line[i])) ++i;
    if (i == line.size()) return words;
    std::string w;
    const char q = line[i];
    if (q == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return base::New("unterminated quote");
      w.assign(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (q == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) {
          w += line[i++];
        } else {
          w += c;
        }
      }
      if (!closed) return base::New("unterminated quote");
    } else {
      while (i < line.size() && !space(line[i])) w += line[i++];
    }
    if (i < line.size() && !space(line[i])) return base::New("a quoted word must end at white space");
    words.push_back(std::move(w));
  }
}

base::Result<HostOptions> ParseSessionLine(const HostOptions& session, const std::vector<std::string>& words) {
  if (words.empty()) return base::New("empty command");
  const std::string& command = words[0];
  if (command == "session" || command == "ui" || command == "demo" || command == "new") {
    return base::Errorf("%s cannot run inside a session", command.c_str());
  }
  bool plugin_id = false;
  for (size_t i = 1; i < words.size(); ++i) {
    if (SessionWideOption(words[i])) {
      return base::Errorf("%s belongs on the session's command line", words[i].c_str());
    }
    if (words[i] == "--plugin-id") plugin_id = true;
  }
  std::vector<const char*> argv = {"plugin-host", command.c_str(), session.plugin.c_str()};
  for (size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].c_str());
  ORVANE_ASSIGN_OR_RETURN(HostOptions o, ParseHostArgs(static_cast<int>(argv.size()), argv.data()));
  if (o.help) return base::New("--help is not a command");
  o.verbose = session.verbose;
  o.mtls = session.mtls;
  o.env = session.env;
  o.start_timeout = session.start_timeout;
  o.call_timeout = session.call_timeout;
  o.stop_timeout = session.stop_timeout;
  o.settings = session.settings;
  o.query.settings = session.query.settings;
  if (!plugin_id) o.query.plugin_id = session.query.plugin_id;
  return o;
}

base::Error RunSession(const HostOptions& session, std::istream& in,
                       const std::function<base::Error(const HostOptions&)>& run,
                       const std::function<void(const base::Error&)>& report) {
  int64_t commands = 0, failed = 0;
  std::string line;
  while (true) {
    line.clear();
    // getline with a bound: a line longer than the bound is refused and skipped to its end.
    bool too_long = false;
    int c = 0;
    while ((c = in.get()) != std::char_traits<char>::eof() && c != '\n') {
      if (line.size() < kMaxSessionLine) {
        line += static_cast<char>(c);
      } else {
        too_long = true;
      }
    }
    const bool at_end = c == std::char_traits<char>::eof();
    if (at_end && line.empty() && !too_long) break;
    size_t start = line.find_first_not_of(" \t\r");
    if (!too_long && (start == std::string::npos || line[start] == '#')) {
      if (at_end) break;
      continue;
    }
    ++commands;
    base::Error err;
    if (too_long) {
      err = base::Errorf("line longer than %zu bytes", kMaxSessionLine);
    } else if (base::Result<std::vector<std::string>> words = SplitCommandLine(line); !words.ok()) {
      err = words.error();
    } else if (base::Result<HostOptions> o = ParseSessionLine(session, *words); !o.ok()) {
      err = o.error();
    } else {
      err = run(*o);
    }
    if (err) {
      ++failed;
      report(err);
    }
    if (at_end) break;
  }
  if (failed > 0) {
    return base::Errorf("%lld of %lld commands failed", static_cast<long long>(failed),
                        static_cast<long long>(commands));
  }
  return nullptr;
}

}  // namespace orvane::tools
