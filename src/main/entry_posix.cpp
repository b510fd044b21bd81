// Process entry on POSIX systems.
#include <vector>

#include "base/arguments.h"
#include "main/launcher.h"
#include "notify/process_exit.h"

int main(int argc, char** argv) {
  prepare_process();
  set_process_arguments(argc, argv);
  launcher_main(process_argument_words());
}
