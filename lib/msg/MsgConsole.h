/*
 * MsgConsole.h --
 *
 *    The default message hooks: standard error for posts, standard input
 *    for answers.  When standard input ends, a question answers its last
 *    button, a hint answers OK and a file-name prompt answers null.
 */
#ifndef LIB_MSG_MSGCONSOLE_H
#define LIB_MSG_MSGCONSOLE_H

#include "lib/msg/Msg.h"

void MsgConsole_GetCallbacks(MsgCallbacks *callbacks);

#endif
