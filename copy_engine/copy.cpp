#include "copy_engine/copy.h"
