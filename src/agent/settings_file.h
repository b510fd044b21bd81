// Reading the agent settings file; the platform half of agent_settings.cpp.
#pragma once

#include <optional>
#include <string>

#include "base/os_string.h"
#include "base/result.h"
#include "notify/io_error.h"

inline constexpr size_t kMaxSettingsFileSize = 1024 * 1024;

// The file's bytes, or nothing when no file exists at the path. A file larger
// than max_size fails with kind InvalidData.
Result<std::optional<std::string>, IoError> read_settings_file(const OsString& path, size_t max_size);
