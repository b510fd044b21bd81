// Starting the client program in demonstration mode and waiting for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/os_string.h"

namespace qv {

// QUORVEX_DEMO when present (even empty); else writes the stage line for
// STAGE and returns "demo.vekr". Unreadable variables and a non-Unicode stage
// are fatal stops.
std::string choose_stage();

// How the client program ended: an exit code, or (POSIX) the signal that ended it.
struct ExitStatus {
  std::optional<uint32_t> code;
  int signal = 0;
  bool core_dumped = false;
};

// "exit code: N", or "exit code: 0x..." when the high bit is set; for a signal
// a text naming it.
std::string exit_status_text(const ExitStatus& status);

// Starts program with QUORVEX_APP=stage and -datadir <dir> --disable-ha,
// waits for it without a time limit and writes the status line. A program that
// cannot be started or waited for is the fatal stop "failed to execute quorvex".
ExitStatus launch_client(std::string program, std::string stage, OsString data_dir);

}  // namespace qv
