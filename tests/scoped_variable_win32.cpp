// Windows: the process's own variables, for tests.
#include <windows.h>

#include "base/wide.h"
#include "scoped_variable.h"

namespace qv {

// Converts between UTF-8 and the wide Windows calls, where a null value removes the variable.
void set_test_variable(const std::string& name, const std::optional<std::string>& value) {
  SetEnvironmentVariableW(to_wide(name).c_str(), value ? to_wide(*value).c_str() : nullptr);
}

std::optional<std::string> get_test_variable(const std::string& name) {
  std::wstring buffer(32768, L'\0');
  // Cleared because an empty variable also gives length 0; only the error code tells it from a
  // missing one.
  SetLastError(0);
  DWORD length = GetEnvironmentVariableW(to_wide(name).c_str(), buffer.data(), DWORD(buffer.size()));
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return from_wide(std::wstring_view(buffer.data(), length));
}

}  // namespace qv
