// Default bodies of the read side's hooks.
#include "rdmsg.h"

#include "msg.h"

#include <cstdio>

// Taken only when the program links the reporter in; unit tests of the
// read side run without it.
#pragma weak report_msg

namespace {

int
RdMsgFallback(int num, ...)
{
   fprintf(stderr, "tav: [%d]\n", num);
   return 0;
}

RdMsgFn
DefaultHook()
{
   return &report_msg ? static_cast<RdMsgFn>(report_msg) : RdMsgFallback;
}

bool
RdConfirmDefault(const char *, const char *)
{
   return true;
}

} // namespace

RdMsgFn rdmsg_hook = DefaultHook();
RdConfirmFn rdconfirm_hook = RdConfirmDefault;

void
RdMsg_SetHook(RdMsgFn fn)
{
   rdmsg_hook = fn ? fn : DefaultHook();
}

void
RdMsg_SetConfirm(RdConfirmFn fn)
{
   rdconfirm_hook = fn ? fn : RdConfirmDefault;
}
