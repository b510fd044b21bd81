/*
 * Tries the path under the source root, then under the same root on drive Z:, and returns the
 * first file that opens.
 */
#include "source_file.h"

#include <fstream>
#include <iterator>

namespace qv {

std::optional<std::string> read_source_file(std::string_view relative_path) {
  for (const std::string& root : {std::string(QV_SOURCE_DIR), "Z:" + std::string(QV_SOURCE_DIR)}) {
    // Binary mode keeps Windows from turning CRLF into LF.
    std::ifstream file(root + "/" + std::string(relative_path), std::ios::binary);
    if (!file) continue;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return std::nullopt;
}

}  // namespace qv
