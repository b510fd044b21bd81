#include "base/text.h"

namespace qv {

int width() {
#if defined(_WIN32)
  return 2;
#elif defined(__APPLE__)
  return 3;
#else
  return 1;
#endif
}

}  // namespace qv
