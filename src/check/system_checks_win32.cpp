// Windows looks of the checks: the client program as the launcher finds it, the event source.
#include <windows.h>

#include <string>

#include "base/paths.h"
#include "base/wide.h"
#include "check/system_checks.h"
#include "client/child_process.h"
#include "client/windows_child.h"
#include "notify/io_error.h"
#include "notify/quote.h"

namespace qv {

namespace {

constexpr wchar_t kSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\quorvexdemo";
// The same key as a person reads it, root included; the open passes the root as a handle, so a
// change to one string needs the other changed too.
constexpr char kSourceKeyShown[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\quorvexdemo";
constexpr char kRegisterAdvice[] =
    "register the event source: install the MSI, or run the two reg add commands of the zip's README";

// Owns one open key and closes it on every way out of the function. Copying is deleted because two
// owners would close the same handle twice; out() does not close a key already held, so it is to
// be filled once.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// A string value as REG_SZ or REG_EXPAND_SZ holds it, the variables of the latter expanded.
std::optional<std::wstring> string_value(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // The size is in bytes, and a registry string may be stored without its terminating null, hence
  // one character more: 10 bytes give 5 + 1 = 6 characters, so 12 bytes are offered to the second
  // read.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Cuts at the first null or at the bytes read, whichever comes first: "abc" stored with its null
  // is 8 bytes, at most 4 characters, and ends up as 3.
  value.resize(wcsnlen(value.c_str(), size / sizeof(wchar_t)));
  if (type == REG_SZ) return value;
  // The count returned includes the terminating null, which the last resize takes off again.
  const DWORD needed = ExpandEnvironmentStringsW(value.c_str(), nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring expanded(needed, L'\0');
  // A different count means the expansion failed or its length changed between the calls; the
  // value then counts as absent.
  if (ExpandEnvironmentStringsW(value.c_str(), expanded.data(), needed) != needed) return std::nullopt;
  expanded.resize(needed - 1);
  return expanded;
}

}  // namespace

Probe client_program_runnable(const std::string& path) {
  if (path.empty()) return {false, "the record's client path is empty", {}};
  // The launcher's own lookup over PATH.
  const OsString program = winchild::find_program(path, read_environment_variable("PATH"), path_exists);
  const std::string shown = quote_os(program);
  const DWORD attributes = GetFileAttributesW(to_wide(program).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return {false, shown + ": " + IoError::from_os(static_cast<int32_t>(GetLastError())).display(), {}};
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {false, shown + " is a folder, not a program", {}};
  // Here ok means that a file was found; neither its format nor this user's right to run it is
  // looked at.
  return {true, shown + ", an existing file", {}};
}

Probe event_log_receivable() {
  RegistryKey key;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, KEY_QUERY_VALUE, key.out());
  if (opened != ERROR_SUCCESS) {
    return {false, std::string("the event source quorvexdemo is not registered (") + kSourceKeyShown + ")",
            kRegisterAdvice};
  }
  const std::optional<std::wstring> file = string_value(key.get(), L"EventMessageFile");
  // A value of another type, or one that could not be read or expanded, ends here as well.
  if (!file) return {false, "the event source quorvexdemo has no EventMessageFile", kRegisterAdvice};
  const std::string shown = quote_os(from_wide(*file));
  // Variables are already expanded if the value is REG_EXPAND_SZ; in a REG_SZ a %NAME% stays as
  // written and is looked up literally.
  const DWORD attributes = GetFileAttributesW(file->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return {false, "the event source's EventMessageFile " + shown + " is no file", kRegisterAdvice};
  }
  DWORD types = 0;
  DWORD type = 0;
  DWORD size = sizeof types;
  // Only the value's presence and type count, not which event types it names. The buffer holds
  // four bytes, so a longer value fails the read, and the type test turns away a short value of
  // another kind.
  if (RegQueryValueExW(key.get(), L"TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&types), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    return {false, "the event source quorvexdemo has no TypesSupported", kRegisterAdvice};
  }
  return {true, "the event source quorvexdemo is registered, its messages in " + shown, {}};
}

}  // namespace qv
