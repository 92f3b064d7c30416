// System services: file status with the archiver's classification bits,
// access checks that report, blocking calls under time-outs, word lists,
// checked allocation and time texts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "entry.h"

struct stat;

// Archiver stat: lstat, the automount touch of directories, and the flag
// byte.  Returns out (a static record when out is null) or null.
FileStat *tav_stat(const char *path, FileStat *out, bool report);
// As tav_stat into e->st; for a symbolic link its target goes to e->link.
bool tav_stat_link(Entry *e);
// Plain stat or lstat without the flag byte.
bool plain_stat(const char *path, FileStat *out, bool report, bool follow);
void filestat_from(const struct stat &sb, FileStat *out);
// Filesystem class bits of a device (refreshes the cache when it changes).
uint8_t fs_class(const char *path, int fd, uint64_t dev, bool is_reg, int64_t size, int64_t blocks,
                 int64_t blksize);
void fs_class_reset();

// Access checks; each reports message 57, 58 or 12 on failure when asked.
bool access_links(const char *path, int mode, bool report);
bool plain_access(const char *path, int mode, bool report);
bool dir_access(const char *path, int mode, bool report);
std::string dir_of(const char *path);

// Word lists: white space separates, backslash escapes, single quotes
// group literally, double quotes toggle grouping.
std::vector<std::string> split_words(const char *text);

// Timed calls.  seconds 0: no time-out.  Timed-out reads and writes return
// -1 and set the flags below; a timed-out open reports message 152.
int t_open(const char *path, int flags, int mode, int seconds);
int t_open_retry(const char *path, int flags, int mode, int seconds, int attempts);
ssize_t t_read(int fd, void *buf, size_t n, int seconds);
ssize_t t_write(int fd, const void *buf, size_t n, int seconds);
// Full transfers that repeat partial ones (for regular files and pipes).
ssize_t read_full(int fd, void *buf, size_t n);
ssize_t write_full(int fd, const void *buf, size_t n);
extern bool read_timed_out, write_timed_out;
int io_seconds(int iotimeout, size_t bytes); // iotimeout + 1 s per 1000 bytes

// Checked allocation: message 35 and the end of the run on failure.
void *xmalloc(size_t n);

// ctime text without its newline.
std::string ctime_text(time_t t);

// Owner change with the -C rule; messages 42 and 227.
bool s_chown(const char *path, uint32_t uid, uint32_t gid, bool symlink);
// Give a file the archiver created to the real user and group.
void give_to_user(const char *path);

// Environment lookup that ignores the archiver's settings when the
// effective user differs from the real user.
const char *tav_getenv(const char *name);
