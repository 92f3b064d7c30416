// Terminal interaction, signals, time-outs of child commands, and the
// running of commands in child processes with the real user's ids.
#pragma once

#include <string>
#include <vector>

#include "run.h"

// Signal set-up at start-up; handlers only set flags.
void sig_setup();
// Act on signals seen since the last call: TAV_END after reporting a fatal
// signal, a quit or (outside create and extract, where it only sets
// run.interrupted) an interrupt.
[[nodiscard]] TavStatus sig_check();
extern volatile int sig_interrupt; // SIGINT seen
void sig_ignore_intquit(bool ignore);

// Query and reply channels.
void tty_set_files(const char *query, const char *reply);
void tty_query_sink(const char *text, bool newline);
// Read one reply line into buf; end of input stores 0xFF.  False when no
// reply can be had (batch mode, no terminal) or a signal ends the run,
// after the report: the run must end.
[[nodiscard]] bool tty_read_line(char *buf, size_t size);
// What tty_question returns when the run must end (reported).
const char TTY_END = 0;
// Ask a question; returns one of the allowed letters (or the default), or
// TTY_END when no answer can be had or too many were wrong.
[[nodiscard]] char tty_question(const char *text, char def, const char *allowed);
// Confirmation of one file with -w: yes or no ("g" turns it off).  It is
// called per entry through a yes-or-no hook, so a reply that cannot be had
// ends the run here.
bool tty_confirm(const char *action, const char *name);
// New-media prompt.  newdev receives a device name to use, or is empty.
// TAV_END when the operator quits or no answer can be had (reported).
[[nodiscard]] TavStatus tty_newmedia(int volume, const char *curdev, std::string *newdev);
// Label entered at the prompt (empty when none).
const std::string &tty_label();
void tty_shell();

// Run a program as the real user.  Returns 1 when it ran to its end (its
// exit status in *status), 0 when it could not be run or timed out.
int run_child(const char *dir, const char *prog, const std::vector<std::string> &args, int timeout,
              int *status);
// /bin/sh -c command; the exit status or -1.
int run_shell(const char *command, int timeout);
// Exit status of the last command, -1 none.
int last_child_status();

bool is_digits(const char *s);
