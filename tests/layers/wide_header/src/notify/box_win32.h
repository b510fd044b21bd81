#pragma once

#include "base/wide.h"
