// Process entry of the Windows GUI-subsystem program.
#include <vector>

#include "base/arguments.h"
#include "main/launcher.h"
#include "notify/process_exit.h"

int main() {
  prepare_process();
  launcher_main(process_argument_words());
}
