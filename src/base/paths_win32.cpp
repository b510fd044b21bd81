// File-system queries and path rules on Windows.
#include <windows.h>

#include <vector>

#include "base/paths.h"
#include "base/unique_handle.h"
#include "base/wide.h"

namespace qv {

bool is_absolute_path(std::string_view path) { return winpath::is_absolute(path); }
OsString join_path(std::string_view base, std::string_view path) { return winpath::join(base, path); }
std::optional<OsString> parent_path(std::string_view path) { return winpath::parent(path); }
std::optional<std::string_view> path_file_name(std::string_view path) { return winpath::file_name(path); }

bool path_exists(const OsString& path) {
  // The system would see only the part before a NUL: some other path.
  if (path.find('\0') != OsString::npos) return false;
  // No access rights: attributes only. Backup semantics lets a directory open.
  HANDLE opened = CreateFileW(to_wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return false;
  UniqueWinHandle file(opened);
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(file.get(), &info) != 0;
}

std::optional<OsString> current_directory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return std::nullopt;
    // Too small a buffer yields the size needed, terminator included.
    if (length < buffer.size()) return from_wide(std::wstring_view(buffer.data(), length));
    buffer.resize(length);
  }
}

std::optional<OsString> own_program_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A cut-off name fills the whole buffer.
    if (length < buffer.size()) return from_wide(std::wstring_view(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace qv
