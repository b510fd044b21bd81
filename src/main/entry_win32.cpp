// Process entry of the Windows GUI-subsystem program.
#include <vector>

#include "cli/command_line.h"
#include "main/launcher.h"
#include "notify/process_exit.h"

int main() {
  install_allocation_failure_handler();
  prepare_process();
  launcher_main(process_argument_words());
}
