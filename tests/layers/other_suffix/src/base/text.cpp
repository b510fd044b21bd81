#include "base/text.h"
#include "base/text.inc"
