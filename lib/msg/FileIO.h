/*
 * FileIO.h --
 *
 *    Thin layer over host file descriptors for the disk kinds: open by
 *    access bits and an action, 64-bit seek, full reads and writes that
 *    survive interrupted system calls, and result codes with texts.
 */
#ifndef LIB_MSG_FILEIO_H
#define LIB_MSG_FILEIO_H

#include "lib/msg/Common.h"

typedef int32_t FileIOHandle; // a host descriptor; -1 is invalid

enum { FILEIO_INVALID_HANDLE = -1 };

enum FileIOResult : int32_t {
   FILEIO_SUCCESS = 0,
   FILEIO_ERROR = 1,
   FILEIO_FILE_EXISTS = 2,
   FILEIO_READ_ERROR_EOF = 3,
};

/* Access bits of FileIO_Open. */
enum {
   FILEIO_OPEN_ACCESS_READ = 1 << 0,
   FILEIO_OPEN_ACCESS_WRITE = 1 << 1,
   FILEIO_OPEN_SYNC = 1 << 2,
   FILEIO_OPEN_DELETE_ASAP = 1 << 3,
};

enum FileIOOpenAction : int32_t {
   FILEIO_OPEN = 0,              // existing file
   FILEIO_OPEN_EMPTY = 1,        // existing file, truncated
   FILEIO_OPEN_CREATE = 2,       // created when missing
   FILEIO_OPEN_CREATE_SAFE = 3,  // new file; fails when it exists
   FILEIO_OPEN_CREATE_EMPTY = 4, // created or truncated
};

void FileIO_Invalidate(FileIOHandle *handle);
bool FileIO_IsValid(FileIOHandle handle);
FileIOResult FileIO_Open(FileIOHandle *handle, const char *path, int access,
                         FileIOOpenAction action);
/* Whether the path is a FIFO or a socket: opening one would wait for a peer, and it holds no disk. */
bool FileIO_IsStream(const char *path);
/* whence 0 start, 1 current, 2 end; the new position or -1. */
int64_t FileIO_Seek(FileIOHandle handle, int64_t offset, int whence);
FileIOResult FileIO_Write(FileIOHandle handle, const void *buf, size_t length, size_t *written);
FileIOResult FileIO_Read(FileIOHandle handle, void *buf, size_t length, size_t *read);
bool FileIO_Close(FileIOHandle handle);
const char *FileIO_MsgError(FileIOResult result);

#endif
