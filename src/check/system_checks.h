// The checks' steps on this system and the check program's whole body.
#pragma once

#include <string>
#include <vector>

#include "base/os_string.h"
#include "check/check.h"

namespace qv {

// The launcher's own code for each step: the settings beside this program, the
// info exchange with the launcher's limits, the data directory, and the system
// looks below. Nothing but the info request goes to the agent.
class SystemCheckSteps final : public CheckSteps {
 public:
  Result<SettingsFound, std::string> load_settings() override;
  AgentContact fetch_info_document(const AgentSettings& settings) override;
  Probe client_runnable(const std::string& path) override;
  DataDir resolve_data_dir(const std::optional<std::string>& config) override;
  Probe events_receivable() override;
};

// The system halves (system_checks_posix.cpp, system_checks_win32.cpp).
// Whether the launcher could start `path` as the client program: found as the
// launcher looks it up, a file, and (POSIX) executable by this user.
Probe client_program_runnable(const std::string& path);
// Windows: the event source registered with its message file; POSIX: a
// receiver at /dev/log, connected to and sent nothing.
Probe event_log_receivable();

// The process entry's whole body: parses the words, runs the checks, writes
// the report and exits with its code.
[[noreturn]] void check_main(std::vector<OsString> words);

}  // namespace qv
