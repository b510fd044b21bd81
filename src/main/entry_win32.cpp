// Process entry of the Windows GUI-subsystem program.
#include <vector>

#include "base/arguments.h"
#include "base/system_library_win32.h"
#include "main/launcher.h"
#include "notify/process_exit.h"

int main() {
  // First, before anything loads a DLL by name: the exe's imports, all
  // KnownDLLs, were mapped before main.
  restrict_dll_search();
  prepare_process();
  launcher_main(process_argument_words());
}
