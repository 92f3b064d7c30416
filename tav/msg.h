// Numbered messages: the one reporter of every diagnostic, question, alert,
// information line and log entry, and the execution log.
#pragma once

#include <cstdarg>
#include <cstdint>

enum MsgKind : int32_t { MK_NONE = 0, MK_E = 1, MK_W = 2, MK_Q = 3, MK_A = 4, MK_I = 5, MK_L = 6 };

enum : int32_t {
   MF_ERRNO = 0x1,  // append the system error text
   MF_PREFIX = 0x2, // print program name, kind letter and number
};

struct MessageDesc {
   int32_t number;
   int32_t flags;
   int32_t kind;
   const char *text;
};

extern const MessageDesc MessageTable[];

int report_msg(int number, ...);
int vreport_msg(int number, va_list ap);
void write_execlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report_repeats(int number, char letter, const char *text);
void list_messages();
const MessageDesc *msg_find(int number);

// Execution-log and reporter state.
void msg_set_execlog(const char *path); // null or "": logging off
const char *msg_execlog();
int msg_errors();
int msg_warnings();
int msg_count(int number);
void msg_set_limits(int max_warnings, int max_errors);
bool msg_stopped();
// Where questions and alerts are displayed (the tty layer installs it).
void msg_set_query_sink(void (*sink)(const char *text, bool newline));
bool msg_interaction_off();
void msg_set_interaction_off(bool off);
void msg_count_error();  // one error without a message (usage line)
void msg_begin_finish(); // the orderly end has begun: no second one
void msg_reset_for_tests();

// Listing line buffer: append formats at the cursor, emit reports it as
// message 116 and empties the buffer.
void lst_append(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void lst_emit();
const char *lst_text();
