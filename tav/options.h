// Start-up, options, run settings checks, the device-name confirmation,
// help output and the orderly end.
#pragma once

#include "run.h"

[[noreturn]] void archiver_main(int argc, char **argv);
// These return TAV_END after reporting what stops the run.
[[nodiscard]] TavStatus setup_run(int argc, char **argv);
[[nodiscard]] TavStatus get_options(int argc, char **argv);
[[nodiscard]] TavStatus scan_options(int argc, char **argv);
[[nodiscard]] TavStatus check_options();
[[nodiscard]] TavStatus file_name_args(int argc, char **argv);
// True when the archive device name may be used; false when it may not,
// with *quit set when the run must end instead (the user quit, or no
// answer could be had).
bool nameconfirm(const char *name, bool not_in_table, bool *quit);
bool set_query_files(const char *arg);
void usage(int level);
void exec_summary();
void make_catalog();
// Copy the run settings into the reading side's option record.
void share_options();
