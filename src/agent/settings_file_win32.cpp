// Windows: reading the settings file.
#include <windows.h>

#include "agent/settings_file.h"
#include "base/unique_handle.h"
#include "base/wide.h"

namespace qv {

namespace {

IoError not_regular() { return IoError::custom(ErrorKind::InvalidData, std::string(kNotARegularFile)); }

}  // namespace

Result<std::optional<std::string>, IoError> read_settings_file(const OsString& path, size_t max_size) {
  const std::wstring wide_path = to_wide(path);
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open (access
  // denied), so a handle here is never a directory's. The flag is not asked
  // for: it would let an elevated run holding the backup privilege pass the
  // file's access rules.
  HANDLE opened = CreateFileW(wide_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    // A directory is refused like any other path that is no file.
    const DWORD attributes = GetFileAttributesW(wide_path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return fail(not_regular());
    }
    return fail(IoError::from_os(static_cast<int32_t>(code)));
  }
  UniqueWinHandle file(opened);
  // Only a file on disk has an end that comes: a pipe, a console or another
  // device might give bytes forever, or none at all.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return fail(not_regular());
  std::string text;
  char buffer[8192];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return fail(IoError::from_os(static_cast<int32_t>(GetLastError())));
    }
    if (got == 0) break;
    text.append(buffer, got);
    if (text.size() > max_size) return fail(IoError::custom(ErrorKind::InvalidData, too_large(max_size)));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace qv
