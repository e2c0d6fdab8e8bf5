#include "directories/savewd.h"
