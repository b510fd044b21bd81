// POSIX code of the client launch: environment lookup, vfork and exec.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/unique_handle.h"
#include "client/child_process.h"

extern char** environ;

namespace qv {

namespace {

std::vector<std::string> child_environment(const std::string& name, const std::string& value) {
  std::vector<std::string> entries;
  const std::string prefix = name + "=";
  for (char** entry = environ; entry && *entry; ++entry) {
    if (strncmp(*entry, prefix.data(), prefix.size()) != 0) entries.emplace_back(*entry);
  }
  entries.push_back(prefix + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void close_range_or_each(unsigned first, unsigned last) {
  if (first > last) return;
  if (close_range(first, last, 0) == 0) return;
  const long open_max = sysconf(_SC_OPEN_MAX);
  const unsigned end = open_max > 0 && static_cast<unsigned long>(open_max) <= last ? unsigned(open_max) : last;
  for (unsigned fd = first; fd <= end && fd != UINT_MAX; ++fd) close(int(fd));
}

// In the vforked child: the program starts as from a shell, whatever the
// launcher inherited or set up. Ignored signals (the launcher ignores SIGPIPE)
// and the signal mask survive exec, and so do descriptors a library opened
// without close-on-exec. Only `report` stays open, to carry exec's error back.
// The child runs in the launcher's memory until exec: only system calls here,
// nothing that allocates, locks or writes a variable the launcher reads (its
// signal dispositions, mask and descriptors are the child's own).
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, int report) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &fallback, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  close_range_or_each(3, unsigned(report) - 1);
  close_range_or_each(unsigned(report) + 1, UINT_MAX);

  // execvpe searches the launcher's PATH, which the child shares: only
  // QUORVEX_APP differs between the two environments.
  execvpe(program, argv, envp);
  int error = errno;
  ssize_t ignored = write(report, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

std::optional<OsString> read_environment_variable(std::string_view name) {
  const char* value = getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return OsString(value);
}

// vfork and exec rather than posix_spawn: glibc's posix_spawn starts the child
// with its two internal real-time signals ignored, which a program not built
// on glibc would inherit. vfork rather than fork: nothing of the launcher's
// memory is copied for a child that only execs.
ExitStatus run_child(ChildDescription child) {
  std::vector<std::string> env = child_environment(child.variable_name, child.variable_value);
  std::vector<std::string> argv_strings;
  argv_strings.push_back(child.program);
  for (OsString& arg : child.args) argv_strings.push_back(std::move(arg));
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) fail_to_execute(IoError::from_os(errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  // No handler of the launcher's may run in the child, on the launcher's
  // stack, before the child has reset them.
  sigset_t all;
  sigset_t old_mask;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &old_mask);
  const pid_t pid = vfork();
  if (pid == 0) {
    close(report[0]);
    exec_child(argv_strings[0].c_str(), argv.data(), envp.data(), report[1]);
  }
  // errno is shared with the child until it execs: read it only when vfork failed.
  const int fork_error = pid < 0 ? errno : 0;
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  report_write.reset();
  if (pid < 0) fail_to_execute(IoError::from_os(fork_error));

  // The report pipe closes on a successful exec; otherwise it brings errno.
  int exec_error = 0;
  ssize_t got;
  do {
    got = read(report_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  report_read.reset();

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail_to_execute(IoError::from_os(errno));
  }
  if (got == sizeof exec_error) fail_to_execute(IoError::from_os(exec_error));

  ExitStatus result;
  if (WIFEXITED(status)) {
    result.code = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  return result;
}

std::optional<std::string> signal_name(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  if (abbreviation == nullptr) return std::nullopt;
  return std::string("SIG") + abbreviation;
}

}  // namespace qv
