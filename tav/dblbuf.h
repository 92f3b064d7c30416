// Double buffering of archive transfers: a copy process owns the device and
// writes the buffers the archiver leaves in System V shared memory, or
// reads the device ahead into them; buffer indices travel over one System V
// message queue.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What the copy process needs of the device.
struct DblBufDevice {
   int fd;                         // open archive device (handed to the copy process)
   const char *name;               // for messages
   uint32_t bufsize;               // unit of every device write
   bool private_copy;              // "shmcopy": write from a private buffer
   int64_t shmseg, shmmax, shmall; // limits from the device entry (0: defaults)
   ssize_t (*write)(int fd, const void *buf, size_t n);
   ssize_t (*read)(int fd, void *buf, size_t n);
   // Stamp the blocks of one piece (volume number and checksum) before it goes out.
   void (*stamp)(uint8_t *piece, size_t n, int volume);
   // End of data: trailing bytes and close, in the copy process.
   void (*close_dev)(int fd);
   // Copy process, writing: a piece could not be written (result r, errno
   // err) at byte pos of the current volume. The volume layer's recovery
   // runs there, since the copy process owns the device; true to write the
   // piece again on *fd, which a volume change replaces (and *volume with
   // it). Null: the buffer fails.
   bool (*write_failed)(int *fd, int *volume, ssize_t r, int err, int64_t pos);
};

// The variables segment, in 32-bit words.
struct DblBufShared {
   int32_t
      status; // copy process: 0 running, 4 normal end, 2 write failed, 5 message failure, 6 signal, 7 no device
   int32_t volume;       // current volume number
   int32_t cmd_running;  // a command child is running
   int32_t counters[28]; // run-ending word and I/O counters
   int32_t err;          // errno of the copy process's last failure
   int32_t len[32];      // bytes in each data segment (0 ends the data)
};
static_assert(sizeof(DblBufShared) == 256, "variables segment is 256 bytes");

enum { DBLBUF_MAX_SEGMENTS = 32 };

// Sets up the segments and the queue and forks the copy process.  0 on
// success (the archiver must not touch the device any more); non-zero
// leaves normal buffering in force.
int dblbuf_start(const DblBufDevice &dev, int volume, bool writing);
bool dblbuf_active();
// Hands n bytes to the copy process; -1 once the copy process has stopped.
ssize_t dblbuf_write(const void *buf, size_t n);
// Reading: up to n bytes from the buffers the copy process filled.  After
// the end of the device (or a failed read there) the bytes so far come
// back with the copy process's errno; the next call returns 0, later ones
// fail with EIO.
ssize_t dblbuf_read(void *buf, size_t n);
// Hands over what is left, ends the copy process and removes the queue.
// False when the copy process did not finish its writes.
bool dblbuf_stop();
// The volume the copy process is on (it changes volumes while writing).
int dblbuf_volume();
// Copy-process status word and errno (valid after a failure).
int dblbuf_status();
int dblbuf_errno();
// Wait status of the ended copy process (0 while it runs).
int dblbuf_wait_status();
int64_t dblbuf_bytes_written();
// Data segments and their size of the last set-up (for tests).
int dblbuf_segments();
size_t dblbuf_segment_size();
