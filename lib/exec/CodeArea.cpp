// The double mapping of memory for run-time code (see CodeArea.h).
#include "lib/exec/CodeArea.h"

#include <sys/mman.h>
#include <unistd.h>

CodeArea::~CodeArea()
{
   Unmap();
}

bool
CodeArea::Map(uint32_t size)
{
   Unmap();
   int fd = memfd_create("code", MFD_CLOEXEC);
   if (fd < 0)
      return false;
   void *rw = MAP_FAILED, *rx = MAP_FAILED;
   if (ftruncate(fd, size) == 0) {
      rw = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      rx = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
   }
   // The mappings keep the file; its descriptor is not needed any more.
   close(fd);
   if (rw == MAP_FAILED || rx == MAP_FAILED) {
      if (rw != MAP_FAILED)
         munmap(rw, size);
      if (rx != MAP_FAILED)
         munmap(rx, size);
      return false;
   }
   rw_ = static_cast<uint8_t *>(rw);
   rx_ = static_cast<uint8_t *>(rx);
   size_ = size;
   return true;
}

void
CodeArea::Unmap()
{
   if (rw_ != nullptr) {
      munmap(rw_, size_);
      munmap(rx_, size_);
   }
   rw_ = rx_ = nullptr;
   size_ = 0;
}
