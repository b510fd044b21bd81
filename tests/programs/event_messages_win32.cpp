// Renders messages of a program's message table the way Event Viewer does:
// the program loaded as a data file, each message formatted with insertion
// strings "<1>", "<2>", ..., or those given after "--". One line per message
// on standard output, UTF-8:
//   ID LANGUAGE TEXT     (or "ID LANGUAGE -" when the table has no such message)
//   event_messages PROGRAM LANGUAGE ID... [-- STRING...]   (LANGUAGE in hexadecimal, e.g. 804)
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "base/wide.h"

namespace {

void out(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr || count < 4) {
    out("usage: event_messages PROGRAM LANGUAGE ID...\n");
    return 2;
  }
  HMODULE module = LoadLibraryExW(words[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    out("cannot load the program: error " + std::to_string(GetLastError()) + "\n");
    return 1;
  }
  const DWORD language = static_cast<DWORD>(std::wcstoul(words[2], nullptr, 16));
  std::wstring inserts[9] = {L"<1>", L"<2>", L"<3>", L"<4>", L"<5>", L"<6>", L"<7>", L"<8>", L"<9>"};
  int ids_end = 3;
  while (ids_end < count && std::wstring(words[ids_end]) != L"--") ++ids_end;
  for (int i = ids_end + 1, n = 0; i < count && n < 9; ++i, ++n) inserts[n] = words[i];
  DWORD_PTR arguments[9];
  for (int i = 0; i < 9; ++i) arguments[i] = reinterpret_cast<DWORD_PTR>(inserts[i].c_str());
  for (int i = 3; i < ids_end; ++i) {
    const DWORD id = static_cast<DWORD>(std::wcstoul(words[i], nullptr, 10));
    LPWSTR text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                       module, id, language, reinterpret_cast<LPWSTR>(&text), 0, reinterpret_cast<va_list*>(arguments));
    std::string line = std::to_string(id) + " " + qv::from_wide(words[2]) + " ";
    if (length == 0) {
      line += "-";
    } else {
      std::wstring message(text, length);
      while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) message.pop_back();
      line += qv::from_wide(message);
      LocalFree(text);
    }
    out(line + "\n");
  }
  FreeLibrary(module);
  return 0;
}
