// Process entry on POSIX systems.
#include <vector>

#include "base/arguments.h"
#include "main/launcher.h"
#include "notify/process_exit.h"

int main(int argc, char** argv) {
  qv::prepare_process();
  qv::set_process_arguments(argc, argv);
  // launcher_main does not return: it exits with run_launch's outcome code, so code placed after
  // it would not run.
  qv::launcher_main(qv::process_argument_words());
}
