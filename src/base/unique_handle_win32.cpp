// Windows: closing the handles the launcher owns.
#include <windows.h>

#include "base/unique_handle.h"

namespace qv {

void WinHandleTraits::close(Handle handle) noexcept {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

}  // namespace qv
