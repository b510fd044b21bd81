#include "main/launcher.h"
