// Process entry of the check program on POSIX systems.
#include <vector>

#include "base/arguments.h"
#include "check/system_checks.h"
#include "notify/process_exit.h"

int main(int argc, char** argv) {
  qv::prepare_process();
  qv::set_process_arguments(argc, argv);
  qv::check_main(qv::process_argument_words());
}
