/*
 * Checks that the table of system functions is filled from the DLLs its rows name, in the system
 * folder. For each row it asks Windows which module holds the resolved address and compares that
 * path with the expected one. It then checks that a second call gives the same table and that the
 * security interface obtained through it is usable.
 */
#include "base/system_library_win32.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {

namespace {

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

std::wstring module_path_of(const void* function) {
  HMODULE module = nullptr;
  // The address itself is passed in place of a module name, and the reference count is left alone,
  // so there is no handle to free.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(function), &module)) {
    return L"?";
  }
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return lower(std::wstring(path, length));
}

// A row naming the wrong DLL or a misspelt function shows here, not in a run.
TEST(SystemLibrary, EveryRowResolvesFromTheSystemFolder) {
  Result<const SystemFunctions*, SystemLibraryError> functions = system_functions();
  ASSERT_TRUE(functions) << functions.error().what << " " << functions.error().os_error;
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  ASSERT_GT(length, 0u);
  // Both paths are lowered, but the DLL name is added as the row spells it, so rows must use lower
  // case.
  std::wstring system = lower(std::wstring(folder, length)) + L"\\";
#define QV_CHECK_ROW(dll, name)                         \
  ASSERT_NE(functions.value()->name, nullptr) << #name; \
  EXPECT_EQ(module_path_of(reinterpret_cast<const void*>(functions.value()->name)), system + dll) << #name;
  QV_SYSTEM_FUNCTIONS(QV_CHECK_ROW)
#undef QV_CHECK_ROW
  // Resolved once: the same table on every call.
  Result<const SystemFunctions*, SystemLibraryError> again = system_functions();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), functions.value());
  PSecurityFunctionTableW sspi = functions.value()->InitSecurityInterfaceW();
  ASSERT_NE(sspi, nullptr);
  EXPECT_NE(sspi->InitializeSecurityContextW, nullptr);
}

}  // namespace

}  // namespace qv
