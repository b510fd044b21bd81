// Reading the agent settings file; the platform half of agent_settings.cpp.
#pragma once

#include <optional>
#include <string>

#include "agent/agent_settings.h"
#include "notify/io_error.h"
#include "notify/os_string.h"
#include "notify/result.h"

inline constexpr size_t kMaxSettingsFileSize = 1024 * 1024;

// The file's bytes, or nothing when no file exists at the path. A file larger
// than max_size fails with kind InvalidData.
Result<std::optional<std::string>, IoError> read_settings_file(const OsString& path, size_t max_size);

// The settings from the file's text; the failure is the problem in words that
// never quote the text itself.
Result<AgentSettings, std::string> parse_agent_settings(const std::string& text);
