// The process's argument words on Windows: the command line split as the system splits it.
#include <windows.h>

#include <cwchar>

#include "base/arguments.h"
#include "base/paths.h"

namespace qv {

std::vector<OsString> process_argument_words() {
  const wchar_t* line = GetCommandLineW();
  std::u16string_view text(reinterpret_cast<const char16_t*>(line), std::wcslen(line));
  std::vector<OsString> words;
  for (const std::u16string& word : split_windows_command_line(text)) words.push_back(utf16_to_wtf8(word));
  // An empty command line names the program by its own path, as the system's splitter does.
  if (words.empty()) {
    if (std::optional<OsString> program = own_program_path()) words.push_back(*program);
  }
  return words;
}

}  // namespace qv
