// The Windows command line as a round trip: a program and arguments quoted
// into one line by the launcher, split again by the CommandLineToArgvW rules,
// give the same words back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/arguments.h"
#include "base/os_string.h"
#include "client/windows_child.h"
#include "fuzz_support.h"

using namespace qv;

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // NUL-separated UTF-16 words: the program, then the arguments. A NUL ends a
  // command line for the system, so no word holds one.
  const std::u16string units = fuzz::utf16_units(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<OsString> words;
  size_t start = 0;
  for (;;) {
    const size_t end = units.find(u'\0', start);
    words.push_back(utf16_to_wtf8(std::u16string_view(units).substr(start, end - start)));
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  // The program is a file name: no quotes (which no file name holds) and no
  // trailing backslash (which only a folder has). The system reads it without
  // escapes, so neither could pass.
  const OsString& program = words.front();
  if (program.find('"') != OsString::npos || program.ends_with('\\')) return 0;

  const std::vector<OsString> args(words.begin() + 1, words.end());
  const OsString line = winchild::command_line(program, args);
  std::vector<OsString> split;
  for (const std::u16string& word : split_windows_command_line(wtf8_to_utf16(line))) split.push_back(utf16_to_wtf8(word));
  require(split == words);
  return 0;
}
