// Process entry of the Windows GUI-subsystem program.
#include <vector>

#include "base/arguments.h"
#include "base/system_library_win32.h"
#include "main/launcher.h"
#include "notify/process_exit.h"

int main() {
  // First, before anything loads a DLL by name: the exe's imports, all
  // KnownDLLs, were mapped before main.
  qv::restrict_dll_search();
  qv::prepare_process();
  qv::launcher_main(qv::process_argument_words());
}
