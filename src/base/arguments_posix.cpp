// The process's argument words on POSIX systems: argv as main received it.
#include "base/arguments.h"

namespace qv {

namespace {
std::vector<OsString>& saved_arguments() {
  static std::vector<OsString> words;
  return words;
}
}  // namespace

void set_process_arguments(int argc, char** argv) {
  std::vector<OsString>& words = saved_arguments();
  words.assign(argv, argv + argc);
}

std::vector<OsString> process_argument_words() { return saved_arguments(); }

}  // namespace qv
