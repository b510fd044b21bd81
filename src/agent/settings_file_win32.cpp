// Windows: reading the settings file.
#include <windows.h>

#include "agent/settings_file.h"
#include "base/wide.h"

Result<std::optional<std::string>, IoError> read_settings_file(const OsString& path, size_t max_size) {
  HANDLE file = CreateFileW(to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return fail(IoError::from_os(static_cast<int32_t>(code)));
  }
  std::string text;
  char buffer[8192];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      IoError error = IoError::from_os(static_cast<int32_t>(GetLastError()));
      CloseHandle(file);
      return fail(error);
    }
    if (got == 0) break;
    text.append(buffer, got);
    if (text.size() > max_size) {
      CloseHandle(file);
      return fail(IoError::custom(ErrorKind::InvalidData, "file is larger than " + std::to_string(max_size) + " bytes"));
    }
  }
  CloseHandle(file);
  return std::optional<std::string>(std::move(text));
}
