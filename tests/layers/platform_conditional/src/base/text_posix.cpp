// A system's own file may ask which flavour of the system it is built for.
#include "base/text.h"

#ifdef __linux__
#include <linux/limits.h>
#endif
