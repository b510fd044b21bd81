// The process's argument words, as the system hands them over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/os_string.h"

namespace qv {

// The process's argument words, program name first (Windows: GetCommandLineW
// split by the CommandLineToArgvW rules; elsewhere argv).
std::vector<OsString> process_argument_words();

// POSIX only: keeps argv as main received it, for process_argument_words.
void set_process_arguments(int argc, char** argv);

// The CommandLineToArgvW rules as a pure function. An empty line yields no
// words (the system function substitutes the program's own path).
std::vector<std::u16string> split_windows_command_line(std::u16string_view line);

}  // namespace qv
