/*
 * FileIO.cpp --
 *
 *    Host descriptors for the disk kinds: open by access bits and action,
 *    64-bit seek, whole reads and writes retried after EINTR.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "lib/msg/FileIO.h"

// Puts result codes and a plain integer handle over POSIX descriptors. FileIO_Open turns access
// bits and an action into open flags and stores the descriptor; seek, read and write then share
// that descriptor's file position until FileIO_Close gives it up. When a system call fails, its
// cause stays in errno, while FileIO_MsgError knows just the result code.
void
FileIO_Invalidate(FileIOHandle *handle)
{
   *handle = FILEIO_INVALID_HANDLE;
}

bool
FileIO_IsValid(FileIOHandle handle)
{
   return handle >= 0;
}

FileIOResult
FileIO_Open(FileIOHandle *handle, const char *path, int access, FileIOOpenAction action)
{
   int flags;
   // The pair is tested first because O_RDWR is a value of its own, not O_RDONLY and O_WRONLY
   // combined. With neither bit set the file is opened for reading.
   if ((access & FILEIO_OPEN_ACCESS_READ) && (access & FILEIO_OPEN_ACCESS_WRITE)) {
      flags = O_RDWR;
   } else if (access & FILEIO_OPEN_ACCESS_WRITE) {
      flags = O_WRONLY;
   } else {
      flags = O_RDONLY;
   }
   if (access & FILEIO_OPEN_SYNC) {
      flags |= O_SYNC;
   }
   switch (action) {
   case FILEIO_OPEN:
      break;
   case FILEIO_OPEN_EMPTY:
      flags |= O_TRUNC;
      break;
   case FILEIO_OPEN_CREATE:
      flags |= O_CREAT;
      break;
   case FILEIO_OPEN_CREATE_SAFE:
      flags |= O_CREAT | O_EXCL;
      break;
   case FILEIO_OPEN_CREATE_EMPTY:
      flags |= O_CREAT | O_TRUNC;
      break;
   default:
      errno = EINVAL;
      return FILEIO_ERROR;
   }
   int fd = open(path, flags | O_CLOEXEC, 0600);
   if (fd < 0) {
      return errno == EEXIST && action == FILEIO_OPEN_CREATE_SAFE ? FILEIO_FILE_EXISTS
                                                                  : FILEIO_ERROR;
   }
   // Unlinking right after the open removes the name while the data lives on until the descriptor
   // is closed. If that fails, errno is saved across close(), which may change it, and *handle
   // stays unwritten.
   if (access & FILEIO_OPEN_DELETE_ASAP) {
      if (unlink(path) != 0) {
         int err = errno;
         close(fd);
         errno = err;
         return FILEIO_ERROR;
      }
   }
   *handle = fd;
   return FILEIO_SUCCESS;
}

bool
FileIO_IsStream(const char *path)
{
   struct stat st;
   return stat(path, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

int64_t
FileIO_Seek(FileIOHandle handle, int64_t offset, int whence)
{
   static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
   if (whence < 0 || whence > 2) {
      errno = EINVAL;
      return -1;
   }
   off_t pos = lseek(handle, (off_t)offset, kWhence[whence]);
   return pos < 0 ? -1 : (int64_t)pos;
}

FileIOResult
FileIO_Write(FileIOHandle handle, const void *buf, size_t length, size_t *written)
{
   const char *p = static_cast<const char *>(buf);
   size_t done = 0;
   FileIOResult result = FILEIO_SUCCESS;
   // One call may take less than asked: of 4096 bytes the first may write 1000, and the next then
   // starts at p + 1000 with 3096 left. A length of 0 makes no call and succeeds.
   while (done < length) {
      ssize_t n = write(handle, p + done, length - done);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         result = FILEIO_ERROR;
         break;
      }
      if (n == 0) { // no progress: treat as a failure, never spin
         errno = EIO;
         result = FILEIO_ERROR;
         break;
      }
      done += (size_t)n;
   }
   if (written) {
      *written = done;
   }
   return result;
}

FileIOResult
FileIO_Read(FileIOHandle handle, void *buf, size_t length, size_t *read)
{
   char *p = static_cast<char *>(buf);
   size_t done = 0;
   FileIOResult result = FILEIO_SUCCESS;
   while (done < length) {
      ssize_t n = ::read(handle, p + done, length - done);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         result = FILEIO_ERROR;
         break;
      }
      // The bytes read before the end still count: asking for 512 with 200 left fills 200, sets
      // *read to 200 and returns FILEIO_READ_ERROR_EOF.
      if (n == 0) {
         result = FILEIO_READ_ERROR_EOF;
         break;
      }
      done += (size_t)n;
   }
   if (read) {
      *read = done;
   }
   return result;
}

bool
FileIO_Close(FileIOHandle handle)
{
   return close(handle) == 0;
}

const char *
FileIO_MsgError(FileIOResult result)
{
   switch (result) {
   case FILEIO_SUCCESS:
      return "Success";
   case FILEIO_ERROR:
      return "Generic error";
   case FILEIO_FILE_EXISTS:
      return "The file already exists";
   case FILEIO_READ_ERROR_EOF:
      return "Tried to read beyond the end of the file";
   default:
      return "Error message not implemented";
   }
}
