// Process entry of the Windows console-subsystem check program.
#include <vector>

#include "base/arguments.h"
#include "base/system_library_win32.h"
#include "check/system_checks.h"
#include "notify/process_exit.h"

namespace {

// As the launcher's entry: before any initialiser can load a DLL by name
// (libssp's stack guard loads the crypto provider), the DLL search is
// restricted to the system folder.
[[gnu::constructor(101)]] void restrict_dll_search_first() { qv::restrict_dll_search(); }

}  // namespace

int main() {
  qv::prepare_process();
  qv::check_main(qv::process_argument_words());
}
