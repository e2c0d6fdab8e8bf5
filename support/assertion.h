// Internal consistency checks that name the module they guard, so that a
// report reads "PROGRAM: savewd:LINE: FUNCTION: Assertion `COND' failed."
// whichever file the module lives in. Kept on in every build.
#pragma once

#include <assert.h>

#define module_assert(module, condition) \
  ((condition) ? static_cast<void>(0)    \
               : __assert_fail(#condition, module, __LINE__, __PRETTY_FUNCTION__))
