// Hooks from the archiver's read side to the program's services: numbered
// messages and the per-file confirmation question. The program points them
// at its reporter and its terminal question at start-up; tests point them
// at recorders.
#pragma once

using RdMsgFn = int (*)(int num, ...);
using RdConfirmFn = bool (*)(const char *action, const char *name);

// nullptr restores the default: messages go to the numbered-message
// reporter, confirmation answers yes.
void RdMsg_SetHook(RdMsgFn fn);
void RdMsg_SetConfirm(RdConfirmFn fn);

extern RdMsgFn rdmsg_hook;
extern RdConfirmFn rdconfirm_hook;

// Reports message num with the arguments of its text.
template <typename... Args>
inline void
rd_msg(int num, Args... args)
{
   rdmsg_hook(num, args...);
}

// A listing line (information message 116, text "%s").
inline void
rd_list(const char *line)
{
   rdmsg_hook(116, line);
}

inline bool
rd_confirm(const char *action, const char *name)
{
   return rdconfirm_hook(action, name);
}
