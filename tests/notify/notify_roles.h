// Child roles of the notify suites: each ends the process through the room's
// own exit paths, so the parent sees exactly what the launcher would do.
#pragma once

#include <cstddef>

namespace qv {

int role_write_lines(int argc, char** argv);
int role_buffering(int argc, char** argv);
int role_fatal_stop(int argc, char** argv);
int role_allocation_failure(int argc, char** argv);
int role_message_box(int argc, char** argv);

// The size role_allocation_failure asks for: more than any system can give.
inline constexpr std::size_t kAbsurdAllocation = static_cast<std::size_t>(-1) - 64;

}  // namespace qv
