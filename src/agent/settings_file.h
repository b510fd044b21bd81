// Reading the agent settings file; the platform half of agent_settings.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/os_string.h"
#include "base/result.h"
#include "notify/io_error.h"

namespace qv {

inline constexpr size_t kMaxSettingsFileSize = 1024 * 1024;
inline constexpr std::string_view kNotARegularFile = "is not a regular file";

inline std::string too_large(size_t max_size) { return "is larger than " + std::to_string(max_size) + " bytes"; }

// The file's bytes, or nothing when no file exists at the path. The open never
// waits (a FIFO has no writer to wait for). A path that is not a regular file
// (a directory, FIFO, device or socket; a link is followed) fails with kind
// InvalidData and the text kNotARegularFile, a file larger than max_size with
// kind InvalidData and the text too_large(max_size); both texts read after the
// file's name. Any other failure is the system's error.
Result<std::optional<std::string>, IoError> read_settings_file(const OsString& path, size_t max_size);

}  // namespace qv
