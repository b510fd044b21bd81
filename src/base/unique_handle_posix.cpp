// POSIX: closing the handles the launcher owns.
#include <unistd.h>

#include "base/unique_handle.h"

namespace qv {

void FdTraits::close(Handle fd) noexcept { ::close(fd); }

}  // namespace qv
