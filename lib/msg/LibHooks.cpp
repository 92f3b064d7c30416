/*
 * LibHooks.cpp --
 *
 *    The table of program services the library calls.
 */
#include "lib/msg/LibHooks.h"

namespace {
LibHooks gLibHooks;
}

void
LibHooks_Set(const LibHooks *hooks)
{
   gLibHooks = hooks ? *hooks : LibHooks{};
}

const LibHooks *
LibHooks_Get(void)
{
   return &gLibHooks;
}
