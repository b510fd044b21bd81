/*
 * Sums the calling thread's kernel and user times; creation and exit times are fetched but not
 * used.
 */
#include "thread_cpu_time.h"

#include <windows.h>

#include <cstdint>

namespace qv {

std::chrono::nanoseconds thread_cpu_time() {
  FILETIME created{}, exited{}, kernel{}, user{};
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  // Widened to 64 bits first, since shifting a 32-bit value by 32 is undefined.
  auto ticks = [](const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  // FILETIME counts 100 ns.
  return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);
}

}  // namespace qv
