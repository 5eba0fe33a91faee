/*
 * Creates a starter plugin project on disk in two stages. ParseNewProjectArgs turns the arguments
 * into options but leaves the spelling of the name unjudged; WriteNewProject then checks the name,
 * then the target directory, and only after both writes the texts that ProjectFiles renders from
 * the templates. A refused name or directory therefore leaves the disk as it was.
 */
#include "tools/plugin_host/new_project.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/strings.h"
#include "tools/plugin_host/project_templates.h"

namespace orvane::tools {
namespace {

// Compares against ASCII ranges, so the locale has no say and bytes above 127 are refused. Without
// '.', '/' or spaces the name stays a single path component and can go into the templates
// unescaped.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name[0])) return false;
  for (char c : name) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  }
  return true;
}

std::string Fill(std::string_view text, const std::string& name) {
  std::string out;
  constexpr std::string_view kPlaceholder = "@NAME@";
  size_t start = 0;
  // One pass from left to right: with "project(@NAME@)" the placeholder is found at 8, "project("
  // and the name are appended, and start moves to 14. The inserted name is not searched again.
  for (size_t at = text.find(kPlaceholder); at != std::string_view::npos; at = text.find(kPlaceholder, start)) {
    out.append(text.substr(start, at - start));
    out.append(name);
    start = at + kPlaceholder.size();
  }
  // Appends the rest after the last placeholder, or the whole text if there was none; start may
  // equal the size, which gives an empty tail.
  out.append(text.substr(start));
  return out;
}

}  // namespace

base::Result<NewProjectOptions> ParseNewProjectArgs(const std::vector<std::string>& args) {
  NewProjectOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--dir") {
      if (i + 1 >= args.size()) return base::New("--dir needs a value");
      // Takes the next argument as it stands, even one that begins with '-'; a repeated --dir
      // overwrites the earlier one.
      o.dir = args[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      return base::Errorf("unknown option %s", a.c_str());
    } else if (o.name.empty()) {
      o.name = a;
    } else {
      return base::Errorf("unexpected argument \"%s\"", a.c_str());
    }
  }
  if (o.name.empty()) return base::New("missing NAME");
  return o;
}

std::vector<std::pair<std::string, std::string>> ProjectFiles(const std::string& name) {
  return {{"CMakeLists.txt", Fill(kProjectCMakeLists, name)},
          {"main.cc", Fill(kProjectMain, name)},
          {"README.md", Fill(kProjectReadme, name)}};
}

base::Error WriteNewProject(const NewProjectOptions& options) {
  if (!ValidName(options.name)) {
    return base::Errorf("invalid project name \"%s\": want a letter, then letters, digits, '-' or '_' (at most 64)",
                        options.name.c_str());
  }
  namespace fs = std::filesystem;
  const fs::path dir = options.dir.empty() ? fs::path(options.name) : fs::path(options.dir);
  std::error_code ec;
  // If exists() itself fails it yields false, and the error is left for create_directories to
  // report. An existing empty directory passes both calls.
  if (fs::exists(dir, ec) && !(fs::is_directory(dir, ec) && fs::is_empty(dir, ec))) {
    return base::Errorf("%s exists and is not an empty directory", dir.c_str());
  }
  fs::create_directories(dir, ec);
  if (ec) return base::Errorf("creating %s: %s", dir.c_str(), ec.message().c_str());
  for (const auto& [rel, content] : ProjectFiles(options.name)) {
    const fs::path path = dir / rel;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // Tested after close(), because buffered bytes may fail only when flushed; a failed open shows
    // up here too.
    if (!out) return base::Errorf("writing %s failed", path.c_str());
  }
  return nullptr;
}

}  // namespace orvane::tools
