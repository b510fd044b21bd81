// The data directory handed to the client program.
#pragma once

#include <optional>
#include <string>

#include "notify/os_string.h"

struct DataDir {
  OsString path;
  bool exists = false;
};

// D (the config value, or "data"): absolute as is; else under the working
// directory if it exists there; else beside the program file. No program
// folder is the fatal stop "Executable must be in some directory".
DataDir resolve_data_dir(const std::optional<std::string>& config);
