// Start-up, options, run settings checks, the device-name confirmation,
// help output and the orderly end.
#pragma once

[[noreturn]] void archiver_main(int argc, char** argv);
void setup_run(int argc, char** argv);
void get_options(int argc, char** argv);
void scan_options(int argc, char** argv);
void check_options();
void file_name_args(int argc, char** argv);
bool nameconfirm(const char* name, bool not_in_table);
bool set_query_files(const char* arg);
void usage(int level);
void exec_summary();
void make_catalog();
// Copy the run settings into the reading side's option record.
void share_options();
