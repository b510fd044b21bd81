// The data directory handed to the client program.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/os_string.h"
#include "base/paths.h"

namespace qv {

struct DataDir {
  OsString path;
  bool exists = false;
};

// D (the config value, or "data"): absolute as is; else under the working
// directory if it exists there; else beside the program file. No program
// folder is the fatal stop "Executable must be in some directory".
DataDir resolve_data_dir(const std::optional<std::string>& config);

// What resolving looks at; the system's own by default, stand-ins in tests.
struct DataDirSources {
  PathRules rules = kSystemPathRules;
  std::function<std::optional<OsString>()> current_directory = qv::current_directory;
  std::function<std::optional<OsString>()> own_program_path = qv::own_program_path;
  std::function<bool(const OsString&)> exists = qv::path_exists;
};
DataDir resolve_data_dir(const std::optional<std::string>& config, const DataDirSources& sources);

}  // namespace qv
