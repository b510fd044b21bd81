// The launcher's outcome codes: the exit codes of the process.
#pragma once

namespace qv {

namespace outcome {
inline constexpr int kSuccess = 0;       // the client ran and ended; or help or version text
inline constexpr int kFailed = 1;        // the agent failed or sent no valid record; or a bad command line
inline constexpr int kDataMissing = 2;   // nothing exists at the data directory
inline constexpr int kAgentRefused = 5;  // nothing listens at the agent's address
inline constexpr int kFatal = 101;       // fatal stop
}  // namespace outcome

}  // namespace qv
