// POSIX process start and end.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>

#include "notify/notify_internal.h"
#include "notify/process_exit.h"

// Present only in sanitized builds. The run ends through _exit, which skips
// the leak check LeakSanitizer would make at exit, so it is asked for here.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace qv {

namespace {

// A standard descriptor the parent left closed would be taken by the first
// socket or pipe of the run, and console lines or the client's streams would
// go there. /dev/null in its place drops what is written, as a missing stream
// does; where there is no /dev/null, a path-only descriptor holds the number
// and writes fail with EBADF, which the console takes for a missing stream.
void hold_standard_descriptor(int fd) {
  if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  int opened = open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY);
  if (opened < 0) opened = open("/", O_PATH);
  if (opened < 0 || opened == fd) return;
  // Called in order from 0 up, the lowest free number is fd itself; this only
  // keeps the result right should that ever not hold.
  dup2(opened, fd);
  close(opened);
}

}  // namespace

void prepare_process() {
  // A reader that has gone must show up as EPIPE on the write, which is a
  // fatal stop with its own text, not as a silent death by signal.
  signal(SIGPIPE, SIG_IGN);
  // Ignored SIGCHLD (some parents leave it so) makes the system reap our
  // children itself, and the wait for the client or a box's helper fails
  // with ECHILD.
  signal(SIGCHLD, SIG_DFL);
  // In order: each open below takes the lowest free number.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) hold_standard_descriptor(fd);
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
