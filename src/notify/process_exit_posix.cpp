// POSIX process start and end.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "notify/notify_internal.h"
#include "notify/process_exit.h"

// Present only in sanitized builds. The run ends through _exit, which skips
// the leak check LeakSanitizer would make at exit, so it is asked for here.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace qv {

void prepare_process() {
  // A reader that has gone must show up as EPIPE on the write, which is a
  // fatal stop with its own text, not as a silent death by signal.
  signal(SIGPIPE, SIG_IGN);
}

void end_process_now(int code) {
  if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
  _exit(code);
}

void fail_fast() { std::abort(); }

void write_backtrace() {
  void* frames[64];
  int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

}  // namespace qv
