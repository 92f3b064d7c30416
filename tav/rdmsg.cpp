// Default bodies of the read side's hooks.
#include "rdmsg.h"

#include <cstdio>

namespace {

int RdMsgDefault(int num, ...)
{
    fprintf(stderr, "tav: [%d]\n", num);
    return 0;
}

bool RdConfirmDefault(const char *, const char *)
{
    return true;
}

} // namespace

RdMsgFn rdmsg_hook = RdMsgDefault;
RdConfirmFn rdconfirm_hook = RdConfirmDefault;

void RdMsg_SetHook(RdMsgFn fn)
{
    rdmsg_hook = fn ? fn : RdMsgDefault;
}

void RdMsg_SetConfirm(RdConfirmFn fn)
{
    rdconfirm_hook = fn ? fn : RdConfirmDefault;
}
