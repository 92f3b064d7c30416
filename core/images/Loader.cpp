/*
 * Loader.cpp --
 *
 *    The embedded sections of the program's own file: look-up, inflation
 *    into memory or a temporary file, firmware loading with its override
 *    files, and opening the monitor image (embedded or separate).
 */
#include "core/images/Loader.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/config/Config.h"
#include "lib/msg/FileIO.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

namespace {

// Indexed by section id through Loader_SectionName, so the order here has to follow the ids.
const char *const kSectionNames[LOADER_SECTION_COUNT] = {
   ".vmm",    ".vmm2",    ".bios",   ".sbios",   ".nvram",
   ".splash", ".splash2", ".tclrpc", ".splash3", ".splash4",
};

const char kDefaultLibDir[] = "/usr/local/lib/ostrel";

char *gProgramFile = nullptr; // tests: replaces /proc/<pid>/exe

int
LoaderOpenProgram(void)
{
   if (gProgramFile != nullptr) {
      return open(gProgramFile, O_RDONLY | O_CLOEXEC);
   }
   return Util_OpenProcExe();
}

/* Descriptor closed at scope end. */
struct Fd {
   // May hold -1, which the destructor skips; that lets callers wrap the result of an open before
   // testing it.
   int fd;
   explicit Fd(int f) : fd(f) {}
   ~Fd()
   {
      if (fd >= 0)
         close(fd);
   }
   Fd(const Fd &) = delete;
   Fd &operator=(const Fd &) = delete;
   // Hands the descriptor to a new owner and disarms the destructor, which would otherwise close
   // it a second time.
   int
   release()
   {
      int f = fd;
      fd = -1;
      return f;
   }
};

bool
ReadFull(int fd, void *buf, size_t size)
{
   FileIOResult r = FileIO_Read(fd, buf, size, nullptr);
   if (r == FILEIO_READ_ERROR_EOF) {
      errno = EIO; // a short file reads as an I/O error in the messages
   }
   return r == FILEIO_SUCCESS;
}

/* Why an inflation failed, for the messages. */
enum InflateFailure { INFLATE_OK, INFLATE_SEEK, INFLATE_NOMEM, INFLATE_READ, INFLATE_DATA };

/*
 * Reads the stored bytes of a section and inflates them into dest, which
 * holds room for the inflated size.  The stream must fill it exactly.
 */
InflateFailure
LoaderInflate(int fd, const LoaderSection *sec, uint8_t *dest, int *err)
{
   if (lseek(fd, (off_t)sec->fileOffset, SEEK_SET) < 0) {
      *err = errno;
      return INFLATE_SEEK;
   }
   // At least one byte is asked for, because malloc(0) may return null and an empty section would
   // then look like a lack of memory.
   uint8_t *stored = (uint8_t *)malloc(sec->size ? sec->size : 1);
   if (stored == nullptr) {
      return INFLATE_NOMEM;
   }
   if (!ReadFull(fd, stored, sec->size)) {
      *err = errno;
      free(stored);
      return INFLATE_READ;
   }
   // In and out for zlib: the room in dest on entry, the bytes produced on return.
   uLongf len = (uLongf)sec->inflatedSize;
   int rc = uncompress(dest, &len, stored, (uLong)sec->size);
   free(stored);
   // A stream that ends early still gives Z_OK, so the length is checked too: a section declared
   // as 0x40000 bytes that yields 0x3FF00 is INFLATE_DATA. One that is too long already fails in
   // uncompress for lack of room.
   if (rc != Z_OK || len != sec->inflatedSize) {
      return INFLATE_DATA;
   }
   return INFLATE_OK;
}

// An errno value exists just for the seek and read failures; the other two have fixed texts, as
// err is not set for them.
const char *
InflateReason(InflateFailure f, int err)
{
   switch (f) {
   case INFLATE_NOMEM:
      return "Out of memory";
   case INFLATE_DATA:
      return "decompression failed";
   default:
      return Msg_StrError(err);
   }
}

/* Opens the program's file and finds a section; -1 when either fails. */
int
LoaderOpenSection(const char *name, LoaderSection *sec, bool *opened)
{
   int fd = LoaderOpenProgram();
   *opened = fd >= 0;
   if (fd < 0) {
      return -1;
   }
   // By now *opened is true, so a caller can tell a missing section from a program file that would
   // not open, although both answer -1. On success the descriptor belongs to the caller.
   if (!LoaderFindSection(fd, name, sec)) {
      close(fd);
      return -1;
   }
   return fd;
}

const char *
LibDir(void)
{
   return Config_GetString(kDefaultLibDir, "libdir");
}

/*
 * Loads a firmware image: the override file, else the embedded section,
 * else "<libdir>/<section>.rom".
 */
bool
LoaderLoadFirmware(const char *section, uint32_t minSize, uint32_t maxSize, uint8_t *dest,
                   uint32_t *outSize)
{
   *outSize = 0;
   // The configuration name has one dot either way: ".bios" and "bios" both give "old.bios".
   const char *over = section[0] == '.' ? Config_GetString(nullptr, "old%s", section)
                                        : Config_GetString(nullptr, "old.%s", section);
   char *path = nullptr;
   if (over != nullptr) {
      // Copied so that path is heap memory on both routes and the exits below can free it alike.
      path = strdup(over);
   } else {
      LoaderSection sec;
      bool opened;
      int fd = LoaderOpenSection(section, &sec, &opened);
      // Once the section is found, its result is final: a damaged one is reported and the .rom
      // file is not tried.
      if (fd >= 0) {
         Fd guard(fd);
         // Checked before inflating, since dest has room for maxSize bytes only and LoaderInflate
         // trusts the declared size.
         if (sec.inflatedSize > maxSize || sec.inflatedSize == 0) {
            Msg_Post(MSG_ERROR, "msg.loader.biosio",
                     "Unexpected error loading BIOS from .vmm (%s).\n", "decompression failed");
            return false;
         }
         // In a buffer of 0x40000 bytes the image is placed against the end: one of 0x30000 bytes
         // starts at dest + 0x10000. With other buffer sizes it starts at dest.
         uint8_t *at = maxSize == 0x40000 ? dest + 0x40000 - sec.inflatedSize : dest;
         int err = 0;
         InflateFailure f = LoaderInflate(fd, &sec, at, &err);
         switch (f) {
         case INFLATE_OK:
            *outSize = (uint32_t)sec.inflatedSize;
            return true;
         case INFLATE_READ:
            Msg_Post(MSG_ERROR, "msg.loader.biosio", "Unexpected error loading BIOS .vmm (%s).\n",
                     Msg_StrError(err));
            return false;
         default:
            Msg_Post(MSG_ERROR, "msg.loader.biosio",
                     "Unexpected error loading BIOS from .vmm (%s).\n", InflateReason(f, err));
            return false;
         }
      }
      // The section name keeps its dot, so with the default directory .bios is looked for as
      // /usr/local/lib/ostrel/.bios.rom.
      if (asprintf(&path, "%s/%s.rom", LibDir(), section) < 0) {
         // asprintf leaves the pointer undefined when it fails; null sends this case, like a
         // failed strdup, to the message below.
         path = nullptr;
      }
   }
   if (path == nullptr) {
      Msg_Post(MSG_ERROR, "msg.loader.biosfd", "Could not open %s (%s).\n", section,
               "Out of memory");
      return false;
   }

   Fd fd(open(path, O_RDONLY | O_CLOEXEC));
   if (fd.fd < 0) {
      Msg_Post(MSG_ERROR, "msg.loader.biosfd", "Could not open %s (%s).\n", path, Msg_ErrString());
      free(path);
      return false;
   }
   off_t size = lseek(fd.fd, 0, SEEK_END);
   // Also catches a failed lseek: its -1 is below the smallest minSize, 0.
   if (size < (off_t)minSize || size > (off_t)maxSize) {
      Msg_Post(MSG_ERROR, "msg.loader.biossz",
               "BIOS %s has unexpected file size 0x%x; not in the range [%d..%d].\n", path,
               (unsigned)size, (int)minSize, (int)maxSize);
      free(path);
      return false;
   }
   // Loader_LoadBIOS is the caller that passes this minimum, so it marks the system BIOS, which
   // must be exactly 256 or 512 KiB.
   bool system = minSize == 0x40000;
   if (system && size != 0x40000 && size != 0x80000) {
      Msg_Post(MSG_ERROR, "msg.loader.biossz2", "BIOS %s has unexpected file size 0x%x.\n", path,
               (unsigned)size);
      free(path);
      return false;
   }
   // A system BIOS file is aligned to the end of the buffer: 0x40000 bytes in a buffer of 0x80000
   // start at dest + 0x40000. The range check above keeps the start from falling before dest.
   uint8_t *at = system ? dest + maxSize - size : dest;
   // Finding the size left the file position at the end, so it must go back to 0 before the read.
   if (lseek(fd.fd, 0, SEEK_SET) < 0 || !ReadFull(fd.fd, at, (size_t)size)) {
      Msg_Post(MSG_ERROR, "msg.loader.biosio", "Unexpected error loading BIOS %s (%s).\n", path,
               Msg_ErrString());
      free(path);
      return false;
   }
   free(path);
   *outSize = (uint32_t)size;
   return true;
}

void
LoaderSetKind(VM *vm, int kind)
{
   // Without a machine, or before Loader_PowerOn has attached the loader device, the kind is
   // dropped silently and the image still opens.
   if (vm != nullptr && vm->loader != nullptr) {
      vm->loader->kind = kind;
   }
}

// Takes over fd in either case: it goes into the image, to be closed by LoaderClose, or is closed
// here when memory runs out. Callers must not close it after the call.
LoaderImage *
LoaderNewImage(int fd)
{
   LoaderImage *img = (LoaderImage *)malloc(sizeof *img);
   if (img == nullptr) {
      close(fd);
      Msg_Post(MSG_ERROR, "msg.msg.noMem", "Cannot allocate memory\n");
      return nullptr;
   }
   img->fd = fd;
   return img;
}

/* The separate monitor file: ELF, else PE. */
LoaderImage *
LoaderOpenSeparate(VM *vm, const char *path, LoaderLayout *layout)
{
   Fd fd(open(path, O_RDONLY | O_CLOEXEC));
   if (fd.fd < 0) {
      Msg_Post(MSG_ERROR, "msg.loader.monopen", "Could not open %s (%s).\n", path, Msg_ErrString());
      return nullptr;
   }
   LoaderSection table[LOADER_MAX_SECTIONS];
   uint64_t entry = 0;
   int rc = ElfLoadHeaders(fd.fd, 0, table, &entry);
   int kind = LOADER_KIND_ELF;
   // PE is tried only when the ELF reader says the format is not its own; any other failure is
   // reported as a wrong format straight away.
   if (rc == LOADER_HDR_NOT_MINE) {
      // The ELF attempt may have moved the file position, and the PE reader is given no start
      // offset.
      if (lseek(fd.fd, 0, SEEK_SET) < 0) {
         Msg_Post(MSG_ERROR, "msg.loader.reset", "Could not reset %s (%s).\n", path,
                  Msg_ErrString());
         return nullptr;
      }
      rc = LoadWinBinary(fd.fd, table, &entry);
      kind = LOADER_KIND_PE;
   }
   if (rc != LOADER_HDR_OK) {
      Msg_Post(MSG_ERROR, "msg.loader.noexec", "Wrong file format %s.\n", path);
      return nullptr;
   }
   LoaderSetKind(vm, kind);
   LoaderComputeLayout(table, entry, layout);
   // The guard lets go before the call, because LoaderNewImage closes the descriptor itself on
   // failure.
   return LoaderNewImage(fd.release());
}

} // namespace

const char *
Loader_SectionName(int id)
{
   return id >= 0 && id < LOADER_SECTION_COUNT ? kSectionNames[id] : nullptr;
}

// Keeps a copy, so the caller's string may go away; null returns to the running program's own
// file.
void
Loader_SetProgramFile(const char *path)
{
   free(gProgramFile);
   gProgramFile = path != nullptr ? strdup(path) : nullptr;
}

// Has to run before Loader_OpenMonitor if the image kind is to be recorded, since LoaderSetKind
// writes it into the device made here.
bool
Loader_PowerOn(VM *vm)
{
   LoaderDevice *ld = (LoaderDevice *)calloc(1, sizeof *ld);
   if (ld == nullptr) {
      NOT_IMPLEMENTED_TAG("F(564)");
   }
   ld->dev.name = "loader";
   ld->dev.powerOff = Device_Free;
   Device_Add(vm, &ld->dev);
   vm->loader = ld;
   return true;
}

// Counts from the start of the opened file; for the embedded monitor that is the program file, not
// the start of the section.
bool
LoaderSeek(LoaderImage *image, uint64_t offset)
{
   return lseek(image->fd, (off_t)offset, SEEK_SET) >= 0;
}

// A short read is no error: at the end of the file the answer is the smaller number of bytes, so
// callers must compare it with size. Only FILEIO_ERROR gives -1.
int64_t
LoaderRead(LoaderImage *image, void *buf, uint32_t size)
{
   size_t done = 0;
   if (FileIO_Read(image->fd, buf, size, &done) == FILEIO_ERROR) {
      return -1;
   }
   return (int64_t)done;
}

void
LoaderClose(LoaderImage *image)
{
   if (image != nullptr) {
      close(image->fd);
      free(image);
   }
}

// Tries three sources in order: the configured monitor file, the embedded section, then "vmm" in
// the library directory. A source that exists but is faulty ends the search with null. The caller
// owns the image and gives it back with LoaderClose.
LoaderImage *
Loader_OpenMonitor(VM *vm, LoaderLayout *layout)
{
   memset(layout, 0, sizeof *layout);
   const char *separate = Config_GetString(nullptr, "old.monitorfile");
   if (separate != nullptr) {
      char *path = Config_ExpandPath(separate);
      if (path == nullptr) {
         Msg_Post(MSG_ERROR, "msg.loader.monopen", "Could not open %s (%s).\n", separate,
                  "cannot expand the path");
         return nullptr;
      }
      LoaderImage *img = LoaderOpenSeparate(vm, path, layout);
      free(path);
      return img;
   }

   const char *name = Config_GetBool(FALSE, "debug") ? ".vmm2" : ".vmm";
   LoaderSection sec;
   bool opened;
   int fd = LoaderOpenSection(name, &sec, &opened);
   // A program file that cannot be opened and a missing section are treated alike here: both fall
   // through to the separate monitor.
   if (fd >= 0) {
      LoaderSection table[LOADER_MAX_SECTIONS];
      uint64_t entry = 0;
      // Cleared so that a leftover error is not reported: if it is still 0 after the headers were
      // refused, the message says "not an ELF image".
      errno = 0;
      // The embedded monitor is read in place at its file offset and not inflated, unlike the
      // firmware sections.
      if (ElfLoadHeaders(fd, sec.fileOffset, table, &entry) != LOADER_HDR_OK) {
         Msg_Post(MSG_ERROR, "msg.loader.monopen", "Could not open %s (%s).\n", name,
                  errno != 0 ? Msg_ErrString() : "not an ELF image");
         close(fd);
         return nullptr;
      }
      LoaderSetKind(vm, LOADER_KIND_ELF);
      LoaderComputeLayout(table, entry, layout);
      return LoaderNewImage(fd);
   }

   Warning("Loading separate monitor\n");
   char *path = nullptr;
   if (asprintf(&path, "%s/vmm", LibDir()) < 0) {
      Msg_Post(MSG_ERROR, "msg.msg.noMem", "Cannot allocate memory\n");
      return nullptr;
   }
   LoaderImage *img = LoaderOpenSeparate(vm, path, layout);
   free(path);
   return img;
}

bool
Loader_LoadBIOS(VM *vm, uint8_t *dest, uint32_t maxSize, uint32_t *outSize)
{
   (void)vm;
   // The minimum of 0x40000 also switches on the system BIOS rules of LoaderLoadFirmware for
   // files, that is the two permitted sizes and the alignment to the buffer's end.
   return LoaderLoadFirmware(".bios", 0x40000, maxSize, dest, outSize);
}

bool
Loader_LoadSCSIBIOS(VM *vm, uint8_t *dest, uint32_t maxSize, uint32_t *outSize)
{
   (void)vm;
   // With a minimum of 0 a file of any size up to maxSize is accepted and loaded at the start of
   // dest.
   return LoaderLoadFirmware(".sbios", 0, maxSize, dest, outSize);
}

// On success the caller owns *buf and frees it; on failure *buf is null and *size 0.
bool
Loader_ReadSection(int id, uint8_t **buf, uint32_t *size)
{
   *buf = nullptr;
   *size = 0;
   const char *name = Loader_SectionName(id);
   if (name == nullptr) {
      Msg_Append("msg.loader.badsection",
                 "Cannot find section %s in executable.\nPossibly an installation error?\n", "?");
      return false;
   }
   LoaderSection sec;
   bool opened;
   Fd fd(LoaderOpenSection(name, &sec, &opened));
   if (!opened) {
      Msg_Append("msg.loader.badelf",
                 "Cannot open ostrel executable file.\nPossibly an installation error?\n");
      return false;
   }
   if (fd.fd < 0) {
      Msg_Append("msg.loader.badsection",
                 "Cannot find section %s in executable.\nPossibly an installation error?\n", name);
      return false;
   }
   // One byte more than the section for the terminator. The bound keeps the size within the 32-bit
   // result and the + 1 from wrapping.
   uint8_t *data =
      sec.inflatedSize < UINT32_MAX ? (uint8_t *)malloc(sec.inflatedSize + 1) : nullptr;
   if (data == nullptr) {
      Msg_Append("msg.loader.outofmem", "Out of memory loading ELF section %s (size %d)\n", name,
                 (int)sec.size);
      return false;
   }
   int err = 0;
   InflateFailure f = LoaderInflate(fd.fd, &sec, data, &err);
   if (f != INFLATE_OK) {
      if (f == INFLATE_SEEK) {
         Msg_Append("msg.loader.biosio", "Unexpected error loading data from %s (%s).\n", name,
                    Msg_StrError(err));
      } else {
         Msg_Post(MSG_ERROR, "msg.loader.biosio", "Unexpected error loading data from %s (%s).\n",
                  name, InflateReason(f, err));
      }
      free(data);
      return false;
   }
   // Lets text sections be used as C strings; the added byte is not counted in *size.
   data[sec.inflatedSize] = '\0';
   *buf = data;
   *size = (uint32_t)sec.inflatedSize;
   return true;
}

// Answers the name of the new file, or null. The caller frees the name and removes the file when
// done with it.
char *
Loader_SectionToTempFile(int id)
{
   const char *name = Loader_SectionName(id);
   if (name == nullptr) {
      return nullptr;
   }
   LoaderSection sec;
   bool opened;
   Fd fd(LoaderOpenSection(name, &sec, &opened));
   if (fd.fd < 0) {
      return nullptr;
   }
   char *tmpName = nullptr;
   Fd out(Util_MakeTempFile("nvram", &tmpName));
   if (out.fd < 0) {
      return nullptr;
   }
   uint8_t *data = (uint8_t *)malloc(sec.inflatedSize ? sec.inflatedSize : 1);
   int err = 0;
   bool ok = data != nullptr && LoaderInflate(fd.fd, &sec, data, &err) == INFLATE_OK;
   size_t done = 0;
   // write may take only part of the data, so the loop goes on from done. A signal repeats the
   // call, while 0 or another error ends the loop as a failure.
   while (ok && done < sec.inflatedSize) {
      ssize_t n = write(out.fd, data + done, sec.inflatedSize - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      ok = n > 0;
      done += ok ? (size_t)n : 0;
   }
   free(data);
   // close is checked because some file systems report a failed write only then. release keeps the
   // guard from closing again; if ok is already false, close is skipped here and the guard does
   // it.
   if (!ok || close(out.release()) != 0) {
      Msg_Post(MSG_ERROR, "msg.loader.biosio", "Unexpected error loading data from %s (%s %s).\n",
               name, "write error to temp file", tmpName);
      // A partly written file must not stay behind, as the caller gets no name to remove it by.
      unlink(tmpName);
      free(tmpName);
      return nullptr;
   }
   return tmpName;
}
