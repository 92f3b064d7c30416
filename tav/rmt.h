// Archive device operations: one table bound when the device is opened,
// speaking the remote tape protocol through a remote shell for names of
// the form [user@]host:/dev/..., and making the system calls otherwise.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

struct DeviceOps {
   int (*access)(const char *path, int mode);
   int (*close)(int fd);
   int (*creat)(const char *path, mode_t mode);
   int (*dup)(int fd);
   int (*fcntl)(int fd, int cmd, long arg);
   int (*ioctl)(int fd, unsigned long req, void *arg);
   int (*isatty)(int fd);
   off_t (*lseek)(int fd, off_t off, int whence);
   int (*open)(const char *path, int flags, int mode);
   ssize_t (*read)(int fd, void *buf, size_t n);
   ssize_t (*write)(int fd, const void *buf, size_t n);
};

enum { RMT_FD_BASE = 128, RMT_SLOTS = 4 };

extern const DeviceOps rmt_local_ops;
extern const DeviceOps rmt_remote_ops;
// The table in force for the archive device (the local one until bound).
extern const DeviceOps *device_ops;

// A colon immediately followed by "/dev/".
bool rmt_is_remote_name(const char *name);
inline bool
rmt_is_remote_fd(int fd)
{
   return fd >= RMT_FD_BASE;
}

// Binds the table for a device name; rmtsh (may be null) becomes the first
// remote-shell candidate, rmtsvr (may be null) the server to start.
void bind_device_ops(const char *name, const char *rmtsh, const char *rmtsvr);

// Slot-level calls (slot = descriptor - RMT_FD_BASE).
int rmt_open_name(const char *name, int flags, int mode); // slot or -1
ssize_t rmt_read(int slot, void *buf, size_t n);
ssize_t rmt_write(int slot, const void *buf, size_t n);
off_t rmt_lseek(int slot, off_t off, int whence);
int rmt_close(int slot);
long rmt_reply(int slot);
// Process id of the remote shell of a slot (0 none).
pid_t rmt_shell_pid(int slot);
// Ask the next open to log which shell and server it uses.
void rmt_log_next_open();
// Forget the chosen shell (for tests).
void rmt_reset();

// Ends a child: signals 15, 1, 2 and 9 in turn, 2 s apart; true when gone.
bool kill_child(pid_t pid);
