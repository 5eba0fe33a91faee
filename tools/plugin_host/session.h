// `plugin-host session PLUGIN [--script FILE]`: one started plugin and many commands. Each line of
// the script (standard input without --script) is a command in the words of the one-shot
// commands without the PLUGIN, such as
//   query --ref A --json {"frames":1}
//   resource echo --method POST --body x
//   stream ticker --max 3
//   metrics
// and is answered as the one-shot command answers it. Words are separated by white space; a word
// that begins with ' runs to the next ' (taken as it is), one that begins with " to the next
// unescaped " (\" and \\ inside); other words are taken as they are, quotes and all. Empty lines
// and lines beginning with # are skipped. A failed command prints "plugin-host: <error>" on
// standard error and the session goes on; the end of input ends it.
//
// The options that concern the plugin's start and the calls' settings (--verbose, --mtls, --env,
// the timeouts, --settings and the other settings options) belong on the session's command line
// and are refused in a line; so are session, ui and demo (which shuts the plugin down).
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/plugin_host/options.h"

namespace orvane::tools {

// The words of one line (see above). Fails with "unterminated quote" for a quote left open.
base::Result<std::vector<std::string>> SplitCommandLine(std::string_view line);

// The options of one line's command: the line's words parsed as a one-shot command of the
// session's plugin, with the session's settings, timeouts and plugin id (unless the line names
// --plugin-id).
base::Result<HostOptions> ParseSessionLine(const HostOptions& session, const std::vector<std::string>& words);

// Runs every line of `in` through `run`. Gives an error "N of M commands failed" when any failed.
// Lines longer than kMaxSessionLine bytes are refused, so a stray binary file cannot fill memory.
inline constexpr size_t kMaxSessionLine = 1 << 20;
base::Error RunSession(const HostOptions& session, std::istream& in,
                       const std::function<base::Error(const HostOptions&)>& run,
                       const std::function<void(const base::Error&)>& report);

}  // namespace orvane::tools
