/*
 * Bodies of the child processes: each prepares the process, writes or fails in one fixed way, and
 * ends the process instead of returning to its caller.
 */
#include "notify/notify_roles.h"

#include <new>

#include "notify/console.h"
#include "notify/message_box.h"
#include "notify/process_exit.h"

namespace qv {

int role_write_lines(int, char**) {
  prepare_process();
  write_line(Stream::Out, "to stdout");
  write_line(Stream::Err, "to stderr");
  exit_process(0);
}

int role_buffering(int, char**) {
  prepare_process();
  // The unfinished "a" must wait for the newline in "b\nc", while "E" goes out at once.
  write_text(Stream::Out, "a");
  write_text(Stream::Err, "E");
  write_text(Stream::Out, "b\nc");
  write_text(Stream::Err, "F");
  exit_process(0);
}

int role_fatal_stop(int, char**) {
  prepare_process();
  write_text(Stream::Out, "held back");
  fatal_stop("something broke");
}

int role_allocation_failure(int, char**) {
  prepare_process();
  // Volatile hides the constant from the compiler, so the request is really made at run time.
  volatile std::size_t size = kAbsurdAllocation;
  void* block = ::operator new(size);
  // Not reached; keeps the allocation from being optimised away.
  write_line(Stream::Out, block != nullptr ? "allocated" : "null");
  exit_process(0);
}

int role_message_box(int, char**) {
  prepare_process();
  show_message("错误", "请先安装Quorvex考试机", IconKind::Error);
  write_line(Stream::Out, "dismissed");
  exit_process(0);
}

}  // namespace qv
