// Windows code: DLLs from the system folder only. The launcher runs as
// administrator, often from a folder its user can write to, so no DLL may be
// found beside it: the exe imports KnownDLLs only, and every other DLL is
// loaded here, by the system folder's path, and resolved once.
#pragma once

#include <windows.h>
#define SECURITY_WIN32
#include <iphlpapi.h>
#include <security.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>

#include "base/result.h"

// The functions reached this way: the DLL and the function's name. Add a row
// (and the header that declares the function above) to reach another one.
// clang-format off
#define QV_SYSTEM_FUNCTIONS(row)                 \
  row(L"secur32.dll", InitSecurityInterfaceW)    \
  row(L"crypt32.dll", CryptHashCertificate2)     \
  row(L"crypt32.dll", CertFreeCertificateContext) \
  row(L"iphlpapi.dll", GetExtendedTcpTable)
// clang-format on

namespace qv {

struct SystemFunctions {
#define QV_SYSTEM_FUNCTION_FIELD(dll, name) decltype(&::name) name = nullptr;
  QV_SYSTEM_FUNCTIONS(QV_SYSTEM_FUNCTION_FIELD)
#undef QV_SYSTEM_FUNCTION_FIELD
};

// Why a DLL or one of its functions could not be had.
struct SystemLibraryError {
  std::string what;  // "crypt32.dll" or "crypt32.dll!CryptHashCertificate2"
  uint32_t os_error;
};

// Makes the system folder the only place the process finds DLLs by name, for
// its own loads and those of the system DLLs it uses. Call before anything
// else: on Windows 7 with KB2533623 and later it is the process default; on
// older systems only the current folder is taken out of the search.
void restrict_dll_search();

// Every function of the table, loaded on the first call (from any thread) and
// kept for the process's life; the first DLL or function missing otherwise.
Result<const SystemFunctions*, SystemLibraryError> system_functions();

}  // namespace qv
