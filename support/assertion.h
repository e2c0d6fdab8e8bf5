// Internal consistency checks that name the module they guard, so that a
// report reads "PROGRAM: savewd:LINE: FUNCTION: Assertion `COND' failed."
// whichever file the module lives in. Like assert, off under NDEBUG; the
// project's own build types keep them on.
#pragma once

#include <assert.h>

#ifdef NDEBUG
// Not evaluated, but still compiled, so its names count as used.
#define module_assert(module, condition) static_cast<void>(sizeof((condition) ? 1 : 0))
#else
#define module_assert(module, condition) \
  ((condition) ? static_cast<void>(0)    \
               : __assert_fail(#condition, module, __LINE__, __PRETTY_FUNCTION__))
#endif
