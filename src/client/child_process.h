// The platform half of the client launch: reading one environment variable,
// running one child program to its end.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_string.h"
#include "client/client_launch.h"
#include "notify/io_error.h"

namespace qv {

// What the child is given beyond the launcher's own environment, streams and
// working directory. Holds no NUL: launch_client has checked.
struct ChildDescription {
  OsString program;
  std::vector<OsString> args;
  std::string variable_name;   // set in the child's environment ...
  std::string variable_value;  // ... to this Unicode text
};

// The variable's raw value, or nothing exactly when the system reports it
// missing. Any other failure is the fatal stop "failed to get environment
// variable `NAME`: ...".
std::optional<OsString> read_environment_variable(std::string_view name);

// Starts the child and blocks until it has ended. A child that cannot be
// started or waited for is a fatal stop through fail_to_execute.
ExitStatus run_child(ChildDescription child);

// The fatal stop "failed to execute quorvex: " and the error's diagnostic form.
[[noreturn]] void fail_to_execute(const IoError& error, std::source_location where = std::source_location::current());

// The system's short name of a signal ("SIGKILL"), when it has one.
std::optional<std::string> signal_name(int signal);

}  // namespace qv
