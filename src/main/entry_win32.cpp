// Process entry of the Windows GUI-subsystem program.
#include <vector>

#include "base/arguments.h"
#include "base/system_library_win32.h"
#include "main/launcher.h"
#include "notify/process_exit.h"

namespace {

// First, before anything loads a DLL by name: the exe's imports, all
// KnownDLLs, are mapped before any initialiser runs, and this one runs before
// the others (priority 101, theirs the default). libssp's sets up the stack
// guard with CryptAcquireContext, which loads the crypto provider and the DLLs
// it imports by name, once searched for in the exe's own folder first.
[[gnu::constructor(101)]] void restrict_dll_search_first() { qv::restrict_dll_search(); }

}  // namespace

int main() {
  qv::prepare_process();
  qv::launcher_main(qv::process_argument_words());
}
