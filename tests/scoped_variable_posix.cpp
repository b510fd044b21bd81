// POSIX: the process's own variables, for tests.
#include <stdlib.h>

#include "scoped_variable.h"

namespace qv {

// Sets, removes and reads variables of the running process, keeping an unset variable apart from
// an empty one.
void set_test_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

std::optional<std::string> get_test_variable(const std::string& name) {
  const char* value = getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied because a later setenv or unsetenv may invalidate getenv's pointer.
  return std::string(value);
}

}  // namespace qv
