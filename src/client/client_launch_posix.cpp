// POSIX code of the client launch: environment lookup, spawn and wait.
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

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

// An owner of a spawn attribute or file-action object, destroyed on every way out.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
struct SpawnObject {
  T value;
  SpawnObject() {
    if (int error = Init(&value)) fail_to_execute(IoError::from_os(error));
  }
  ~SpawnObject() { Destroy(&value); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
};
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using SpawnActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;

// The program starts as from a shell, whatever the launcher inherited or set
// up: ignored signals (the launcher ignores SIGPIPE) and the signal mask would
// survive exec, and so would descriptors a library opened without
// close-on-exec. posix_spawnp runs the child on a stack of its own, blocks
// every signal until exec, and returns exec's own error.
ExitStatus start_and_wait(const char* program, char* const* argv, char* const* envp) {
  SpawnAttributes attributes;
  // Every bit rather than sigfillset, which leaves out the C library's own
  // signals: the child would start with those ignored.
  sigset_t every;
  memset(&every, 0xff, sizeof every);
  sigset_t none;
  sigemptyset(&none);
  int error = posix_spawnattr_setsigdefault(&attributes.value, &every);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes.value, &none);
  if (error == 0) error = posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (error != 0) fail_to_execute(IoError::from_os(error));

  // From 3 up, whatever the descriptor limits, with or without close_range.
  SpawnActions actions;
  error = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
  if (error != 0) fail_to_execute(IoError::from_os(error));

  // A bare name is looked up in the launcher's PATH, which the child shares:
  // only QUORVEX_APP differs between the two environments. A file that is
  // not a program is ENOEXEC, never handed to a shell.
  pid_t pid = 0;
  error = posix_spawnp(&pid, program, &actions.value, &attributes.value, argv, envp);
  if (error != 0) fail_to_execute(IoError::from_os(error));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail_to_execute(IoError::from_os(errno));
  }
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.code = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  return result;
}

}  // namespace

std::optional<OsString> read_environment_variable(std::string_view name) {
  const char* value = getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return OsString(value);
}

ExitStatus run_child(ChildDescription child) {
  std::vector<std::string> env = child_environment(child.variable_name, child.variable_value);
  std::vector<std::string> argv_strings;
  argv_strings.push_back(child.program);
  for (OsString& arg : child.args) argv_strings.push_back(std::move(arg));
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env);
  return start_and_wait(argv_strings[0].c_str(), argv.data(), envp.data());
}

std::optional<std::string> signal_name(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  if (abbreviation == nullptr) return std::nullopt;
  return std::string("SIG") + abbreviation;
}

}  // namespace qv
