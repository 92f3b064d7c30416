/*
 * Msg.h --
 *
 *    The message layer: pending message text, posts, questions, hints,
 *    progress and file-name prompts, shown through five replaceable hooks
 *    (console by default).  Every message text is first looked up as a
 *    configuration string under its key.
 */
#ifndef LIB_MSG_MSG_H
#define LIB_MSG_MSG_H

#include <cstdarg>
#include "lib/msg/Common.h"

enum MsgSeverity : int32_t {
   MSG_INFO = 0,
   MSG_WARNING = 1,
   MSG_ERROR = 2,
};

/* One {message key, default label} pair; a list ends with a null key. */
struct MsgButtonList {
   const char *key;
   const char *label;
};

/* {"msg.disk.yesButton" "Yes"}, {"msg.disk.noButton" "No"}: answer 0 is yes. */
extern const MsgButtonList Msg_YesNoButtons[];
/* {"msg.retry" "Retry"}, {"msg.abort" "Abort"}. */
extern const MsgButtonList Msg_RetryAbortButtons[];

enum { MSG_HINT_OK = 0, MSG_HINT_OKCANCEL = 1 };
enum { MSG_HINT_HIDDEN = 2 }; // Msg_Hint's answer when the hint is not shown

enum { MSG_PENDING_SIZE = 4096, MSG_HINT_SIZE = 2048 };

struct MsgCallbacks {
   int (*post)(MsgSeverity severity, const char *key, const char *text);
   char *(*getFileName)(const char *title); // malloc'ed or null
   int (*question)(const MsgButtonList *buttons, const char *text);
   int (*progress)(const char *text, int percent, bool cancelable);
   int (*hint)(const char *key, const char *text, int type); // 0 OK, 1 Cancel
};

void Msg_Append(const char *key, const char *fmt, ...) PRINTF_LIKE(2, 3);
void Msg_VAppend(const char *key, const char *fmt, va_list args) PRINTF_LIKE(2, 0);
void Msg_Post(MsgSeverity severity, const char *key, const char *fmt, ...) PRINTF_LIKE(3, 4);
int Msg_Question(const MsgButtonList *buttons, const char *key, const char *fmt, ...)
   PRINTF_LIKE(3, 4);
int Msg_Hint(bool defaultShown, const char *key, int type, const char *fmt, ...) PRINTF_LIKE(4, 5);
int Msg_Progress(int percent, bool cancelable, const char *key, const char *fmt, ...)
   PRINTF_LIKE(4, 5);
char *Msg_GetFileName(const char *title);

void Msg_Reset(void);
bool Msg_Present(void);
/* The pending text (empty when none); valid until the next message call. */
const char *Msg_GetPending(void);

const char *Msg_ErrString(void);
const char *Msg_StrError(int err);

void Msg_SetCallbacks(const MsgCallbacks *callbacks);
void Msg_GetCallbacks(MsgCallbacks *callbacks);

/* The severity's label as configured ("Information", "Warning", "Error"). */
const char *Msg_SeverityLabel(MsgSeverity severity);

/*
 * TRUE when the conversion specifications (every "%" directive other than
 * "%%") of candidate are the same, in the same order, as those of builtin,
 * and candidate holds no "%n".  Used before a configured text replaces a
 * built-in format.
 */
bool Msg_FormatsMatch(const char *builtin, const char *candidate);

#endif
