// CPU time of the calling thread, for tests that bound the work of a call.
#pragma once

#include <chrono>

namespace qv {

std::chrono::nanoseconds thread_cpu_time();

}  // namespace qv
