/*
 * Reads the calling thread's own CPU clock, which stands still while it sleeps.
 */
#include "thread_cpu_time.h"

#include <time.h>

namespace qv {

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace qv
