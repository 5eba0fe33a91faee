// `plugin-host new NAME [--dir D]`: writes a new plugin project into D (default ./NAME): a
// CMakeLists.txt that finds the installed kit, a main.cc with CheckHealth and QueryData handlers,
// and a README with the two commands that build it and run it under plugin-host.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace orvane::tools {

struct NewProjectOptions {
  std::string name;  // the project's and the executable's name
  std::string dir;   // where to write it; empty: ./name
};

// Parses the arguments after "new". Errors such as "missing NAME", "unknown option --x".
base::Result<NewProjectOptions> ParseNewProjectArgs(const std::vector<std::string>& args);

// The files of a project named `name`: (relative path, content) pairs.
std::vector<std::pair<std::string, std::string>> ProjectFiles(const std::string& name);

// Checks the name (a letter, then letters, digits, '-' or '_'; at most 64 characters, since it
// becomes a file name and a CMake target), refuses a directory that exists and is not empty, and
// writes the files.
base::Error WriteNewProject(const NewProjectOptions& options);

}  // namespace orvane::tools
