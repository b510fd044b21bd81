// Process entry on POSIX systems.
#include <vector>

#include "cli/command_line.h"
#include "main/launcher.h"
#include "notify/process_exit.h"

int main(int argc, char** argv) {
  install_allocation_failure_handler();
  prepare_process();
  set_process_arguments(argc, argv);
  launcher_main(process_argument_words());
}
