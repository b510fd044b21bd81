// Files of the source tree, for tests that compare with them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The file's bytes, by its path relative to the source tree (under wine the
// tree is seen through drive Z:); nothing when it cannot be read.
std::optional<std::string> read_source_file(std::string_view relative_path);

}  // namespace qv
