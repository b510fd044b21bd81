// Process entry on POSIX systems.
#include <vector>

#include "cli/command_line.h"
#include "main/launcher.h"
#include "notify/process_exit.h"

int main(int, char**) {
  install_allocation_failure_handler();
  prepare_process();
  launcher_main(process_argument_words());
}
