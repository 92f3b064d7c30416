/*
 * Nvram.cpp --
 *
 *    The NVRAM manager.  Files are opened and closed for every read and
 *    write; nothing is cached.  A write builds the new file beside the old
 *    one and renames it into place, so a crash never leaves half a file.
 */
#include "core/images/Nvram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "core/images/Loader.h"
#include "core/images/NvramStore.h"
#include "lib/config/Config.h"
#include "lib/msg/FileIO.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Finds, reads, writes and creates named records in a binary file, and ties that file to a VM.
// Nvram_PowerOn has the file checked and then installs kStoreOps, so that NvramStore calls reach
// Nvram_Read and Nvram_Write through vm->nvram. Reads combine nv->file with the default at
// nv->defaultPath; Nvram_Manager chooses that default and creates the file when it is missing or
// damaged. Reading walks the stream record by record, while writing edits a copy of the whole file
// in memory and swaps it in.
const char kMagic[4] = {'M', 'R', 'V', 'N'};

/* Absolute form of a path for messages (the path itself when that fails). */
struct FullPath {
   char *full;
   const char *text;
   explicit FullPath(const char *path) : full(Hostinfo_Fullpath(path)), text(full ? full : path) {}
   ~FullPath() { free(full); }
   FullPath(const FullPath &) = delete;
   FullPath &operator=(const FullPath &) = delete;
};

// Compares at most eight bytes, so a stored name that fills the field needs no terminator. A
// longer name matches on its first eight characters: "ABCDEFGHI" finds the record "ABCDEFGH".
bool
NameMatches(const char stored[NVRAM_NAME_SIZE], const char *name)
{
   return strncmp(stored, name, NVRAM_NAME_SIZE) == 0;
}

uint32_t
Le32(uint32_t v)
{
   return v; // the host is little-endian, as the file is
}

bool
NvramStoreRead(VM *vm, const char *name, void *buf, uint32_t size)
{
   return vm != nullptr && vm->nvram != nullptr && Nvram_Read(vm->nvram, name, buf, size);
}

bool
NvramStoreWrite(VM *vm, const char *name, const void *buf, uint32_t size)
{
   return vm != nullptr && vm->nvram != nullptr && Nvram_Write(vm->nvram, name, buf, size);
}

const NvramStoreOps kStoreOps = {NvramStoreRead, NvramStoreWrite};

/* Reads the whole file after its header; false (with messages) when it is not an NVRAM file. */
bool
NvramLoad(const char *path, std::vector<uint8_t> &data, bool quiet)
{
   FILE *f = NvramOpenFile(path, "rb", quiet);
   if (f == nullptr) {
      return false;
   }
   // NvramOpenFile has already consumed the header, so its eight bytes are put back here. Offsets
   // in data then equal offsets in the file.
   data.assign(kMagic, kMagic + 4);
   uint8_t v[4] = {NVRAM_VERSION, 0, 0, 0};
   data.insert(data.end(), v, v + 4);
   uint8_t buf[8192];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      data.insert(data.end(), buf, buf + n);
   }
   bool ok = !ferror(f);
   fclose(f);
   return ok;
}

/* Writes data to a new file beside path and renames it over path. */
bool
NvramReplace(const char *givenPath, const std::vector<uint8_t> &data)
{
   /* A symbolic link keeps pointing at the file: the file itself is replaced. */
   char *real = realpath(givenPath, nullptr);
   std::string target = real != nullptr ? real : givenPath;
   free(real);
   const char *path = target.c_str();
   std::string tmpl = target + ".XXXXXX";
   std::vector<char> name(tmpl.begin(), tmpl.end());
   name.push_back('\0');
   int fd = mkstemp(name.data());
   if (fd < 0) {
      return false;
   }
   struct stat st;
   // mkstemp creates the file with owner-only access, so the old file's permission bits are
   // carried over to the new one.
   if (stat(path, &st) == 0) {
      (void)fchmod(fd, st.st_mode & 07777);
   }
   bool ok = FileIO_Write(fd, data.data(), data.size(), nullptr) == FILEIO_SUCCESS;
   // The data must reach the disk before the rename, or a crash could leave the final name on
   // incomplete contents.
   ok = ok && fsync(fd) == 0;
   // close stands on the left of && so that the descriptor is released even after an earlier
   // failure.
   ok = close(fd) == 0 && ok;
   ok = ok && rename(name.data(), path) == 0;
   if (!ok) {
      unlink(name.data());
   }
   return ok;
}

} // namespace

// On success the stream stands just past the header, where NvramFindEntry and NvramLoad expect it,
// and the caller must close it.
FILE *
NvramOpenFile(const char *path, const char *mode, bool quiet)
{
   FILE *f = fopen(path, mode);
   if (f == nullptr) {
      if (!quiet) {
         FullPath fp(path);
         Msg_Post(MSG_ERROR, "msg.nvram.open", "NVRAM file open %s (%s).\n", fp.text,
                  Msg_ErrString());
      }
      return nullptr;
   }
   NvramFileHeader h;
   if (fread(&h, sizeof h, 1, f) != 1) {
      if (!quiet) {
         Msg_Post(MSG_ERROR, "msg.nvam.read4", "NVRAM: read failed\n");
      }
      fclose(f);
      return nullptr;
   }
   if (memcmp(h.magic, kMagic, 4) != 0 || Le32(h.version) != NVRAM_VERSION) {
      if (!quiet) {
         Msg_Post(MSG_ERROR, "msg.nvam.read5", "NVRAM: bad version failed\n");
      }
      fclose(f);
      return nullptr;
   }
   return f;
}

// Returns 1 with *out filled and the stream at the record's data, 0 when the records end exactly
// with the file, and -1 on a read error or damage. A match is returned without checking its data
// length; NvramReadEntry notices a short one when it reads.
int
NvramFindEntry(FILE *stream, const char *name, NvramRecordHeader *out, bool quiet)
{
   for (;;) {
      NvramRecordHeader h;
      size_t n = fread(&h, 1, sizeof h, stream);
      if (n == 0 && feof(stream)) {
         return 0;
      }
      if (n != sizeof h) {
         if (!quiet) {
            Msg_Post(MSG_ERROR, "msg.nvam.read5", "NVRAM: read failed\n");
         }
         return -1;
      }
      if (name != nullptr && NameMatches(h.name, name)) {
         *out = h;
         return 1;
      }
      /* A record whose data runs past the end of the file is damage, not the end. */
      long here = ftell(stream);
      if (here < 0 || fseek(stream, 0, SEEK_END) != 0) {
         if (!quiet) {
            Msg_Post(MSG_ERROR, "msg.nvam.read6", "NVRAM: read failed\n");
         }
         return -1;
      }
      long end = ftell(stream);
      // fseek accepts a position past the end, so the end is compared first, in 64 bits so that a
      // huge size cannot wrap. With data at 20 and size 64, an end of 84 passes and an end of 83
      // fails.
      if (end < 0 || (uint64_t)here + Le32(h.size) > (uint64_t)end ||
          fseek(stream, here + (long)Le32(h.size), SEEK_SET) != 0) {
         if (!quiet) {
            Msg_Post(MSG_ERROR, "msg.nvam.read6", "NVRAM: read failed\n");
         }
         return -1;
      }
   }
}

bool
NvramFileIntact(const char *path)
{
   FILE *f = NvramOpenFile(path, "rb", true);
   int end = -1;
   if (f != nullptr) {
      NvramRecordHeader h;
      end = NvramFindEntry(f, nullptr, &h, true); // no name matches: walks every record
      fclose(f);
   }
   if (end != 0 && access(path, F_OK) == 0) {
      FullPath fp(path);
      Msg_Post(MSG_WARNING, "msg.nvram.damaged",
               "The NVRAM file %s is damaged; it is replaced with the default settings.\n",
               fp.text);
   }
   return end == 0;
}

bool
NvramReadEntry(const char *path, const char *name, void *buf, uint32_t size, bool quiet)
{
   FILE *f = NvramOpenFile(path, "rb", quiet);
   if (f == nullptr) {
      return false;
   }
   // With no name the call tests the header alone and leaves buf untouched; Nvram_Manager checks a
   // default image this way.
   if (name == nullptr) {
      fclose(f);
      return true;
   }
   NvramRecordHeader h;
   int found = NvramFindEntry(f, name, &h, quiet);
   bool ok = false;
   if (found == 1) {
      /* Only the record's own bytes: a shorter record leaves the rest of buf alone. */
      uint32_t stored = Le32(h.size);
      // The stored size must fit the buffer: 64 stored bytes fill the first 64 of a 128-byte buf,
      // while 200 are refused before anything is copied.
      ok = stored <= size && fread(buf, 1, stored, f) == stored;
      if (!ok && !quiet) {
         Msg_Post(MSG_ERROR, "msg.nvam.read6", "NVRAM: read failed\n");
      }
   }
   fclose(f);
   return ok;
}

// Calls NvramReplace only after the checks on the loaded copy have passed, so a failed check
// leaves the file as it was. A missing file fails in NvramLoad and is not created here.
bool
NvramWriteEntry(const char *path, const char *name, const void *buf, uint32_t size, bool quiet)
{
   std::vector<uint8_t> data;
   bool ok = NvramLoad(path, data, quiet);
   if (ok) {
      size_t at = NVRAM_HEADER_SIZE;
      bool found = false;
      while (at + sizeof(NvramRecordHeader) <= data.size()) {
         NvramRecordHeader h;
         memcpy(&h, &data[at], sizeof h);
         uint32_t rsize = Le32(h.size);
         if (name != nullptr && NameMatches(h.name, name)) {
            found = true;
            // A record is overwritten in place and never resized. Writing 64 bytes to a 128-byte
            // record replaces the first 64 and keeps the size and the tail; writing 200 bytes
            // fails.
            ok = rsize >= size && at + sizeof h + rsize <= data.size();
            if (ok) {
               memcpy(&data[at + sizeof h], buf, size);
            }
            break;
         }
         if (at + sizeof h + rsize > data.size()) {
            ok = false; // damaged: the record runs past the end
            break;
         }
         at += sizeof h + rsize;
      }
      if (ok && !found) {
         // The loop stops once fewer than 12 bytes remain. A new record may go only at the exact
         // end, because leftover bytes would be read as the start of its header.
         if (at != data.size()) {
            ok = false; // a partial record header at the end
         } else {
            NvramRecordHeader h = {};
            memcpy(h.name, name, strnlen(name, NVRAM_NAME_SIZE));
            h.size = Le32(size);
            const uint8_t *hp = (const uint8_t *)&h;
            data.insert(data.end(), hp, hp + sizeof h);
            data.insert(data.end(), (const uint8_t *)buf, (const uint8_t *)buf + size);
         }
      }
      ok = ok && NvramReplace(path, data);
   }
   if (!ok && !quiet) {
      Msg_Post(MSG_ERROR, "msg.nvam.write", "NVRAM: write failed\n");
   }
   return ok;
}

// Mode "wb" empties an existing file, so success leaves just the 8-byte header, which
// NvramFindEntry accepts as a file without records.
bool
NvramCreateFile(NvramDevice *nv, const char *path)
{
   FILE *f = fopen(path, "wb");
   if (f == nullptr) {
      FullPath fp(path);
      Msg_Post(MSG_ERROR, "msg.nvram.wback2", "Could not create NVRAM file %s (%s).\n", fp.text,
               Msg_ErrString());
      return false;
   }
   NvramFileHeader h;
   memcpy(h.magic, kMagic, 4);
   h.version = Le32(NVRAM_VERSION);
   if (fwrite(&h, sizeof h, 1, f) != 1) {
      FullPath fp(path);
      Msg_Post(MSG_ERROR, "msg.nvram.wback3", "Could not write NVRAM file %s (%s).\n", fp.text,
               Msg_ErrString());
      fclose(f);
      return false;
   }
   if (fclose(f) != 0) {
      FullPath fp(path);
      Msg_Post(MSG_ERROR, "msg.nvram.wback4", "NVRAM file create %s (%s).\n", fp.text,
               Msg_ErrString());
      return false;
   }
   // Without another default the new file serves as its own. The path is duplicated because
   // NvramPowerOff frees both pointers, and tempDefault stays false so that this file is not
   // deleted then.
   if (nv->defaultPath == nullptr) {
      nv->defaultPath = strdup(path);
      nv->tempDefault = false;
   }
   return true;
}

// Settles the default image first, since NvramCreateFile looks at defaultPath. The configured
// path, the loader section and the file under libdir are tried in that order, and the first that
// yields a path is used, even if it then proves unreadable. Lacking a default is no failure; the
// result is false only when the main file cannot be created.
bool
Nvram_Manager(NvramDevice *nv)
{
   Log("Nvram_Manager: Can't open file %s. Creating..\n", nv->file);
   if (nv->tempDefault && nv->defaultPath != nullptr) {
      unlink(nv->defaultPath);
   }
   free(nv->defaultPath);
   nv->defaultPath = nullptr;
   nv->tempDefault = false;

   char *def = Config_GetPathName(nullptr, "nvram_default");
   if (def == nullptr) {
      def = Loader_SectionToTempFile(LOADER_SECTION_NVRAM);
      nv->tempDefault = def != nullptr;
   }
   if (def == nullptr) {
      const char *lib = Config_GetString("/usr/local/lib/ostrel", "libdir");
      // After a failure asprintf leaves def undefined, so it is reset before the test below.
      if (asprintf(&def, "%s/nvram", lib) < 0) {
         def = nullptr;
      }
   }
   if (def != nullptr && NvramReadEntry(def, nullptr, nullptr, 0, true)) {
      nv->defaultPath = def;
   } else {
      if (def != nullptr) {
         FullPath fp(def);
         Msg_Post(MSG_WARNING, "msg.nvram.read", "Could not read NVRAM file '%s' (%s).\n", fp.text,
                  Msg_ErrString());
         if (nv->tempDefault) {
            unlink(def);
         }
      }
      free(def);
      nv->tempDefault = false;
   }

   /* A file that is already a valid NVRAM file keeps its records. */
   if (NvramFileIntact(nv->file)) {
      if (nv->defaultPath == nullptr) {
         nv->defaultPath = strdup(nv->file);
      }
      return true;
   }
   if (!NvramCreateFile(nv, nv->file)) {
      FullPath fp(nv->file);
      Msg_Post(MSG_ERROR, "msg.nvram.wback1", "Could not initialize '%s' (%s).\n", fp.text,
               Msg_ErrString());
      return false;
   }
   return true;
}

bool
Nvram_Read(NvramDevice *nv, const char *name, void *buf, uint32_t size)
{
   if (nv->defaultPath != nullptr) {
      // The default is read first and the file second into the same buffer, so the file's bytes
      // win. If the default holds 64 bytes and the file 48, bytes 48 to 63 still come from the
      // default.
      bool fromDefault = NvramReadEntry(nv->defaultPath, name, buf, size, true);
      // fromDefault doubles as the quiet flag: trouble with the file is reported only if the
      // default gave nothing.
      bool fromFile = NvramReadEntry(nv->file, name, buf, size, fromDefault);
      return fromDefault || fromFile;
   }
   if (NvramReadEntry(nv->file, name, buf, size, false)) {
      return true;
   }
   // A failed read with no default set makes Nvram_Manager look for one; the read is then tried
   // once more from there.
   if (!Nvram_Manager(nv)) {
      return false;
   }
   return nv->defaultPath != nullptr && NvramReadEntry(nv->defaultPath, name, buf, size, false);
}

bool
Nvram_Write(NvramDevice *nv, const char *name, const void *buf, uint32_t size)
{
   // Reports success without storing, so a later read still returns the old record.
   if (nv->mode == NVRAM_NONPERSISTENT) {
      return true;
   }
   return NvramWriteEntry(nv->file, name, buf, size, false);
}

void
NvramPowerOff(Device *dev)
{
   NvramDevice *nv = (NvramDevice *)dev;
   if (nv->tempDefault && nv->defaultPath != nullptr) {
      unlink(nv->defaultPath);
   }
   // After a failed power-on the device is not attached, so the VM and the installed operations
   // are left alone. Otherwise NvramStore returns to its in-memory records.
   if (dev->vm != nullptr && dev->vm->nvram == nv) {
      dev->vm->nvram = nullptr;
      NvramStore_SetOps(nullptr);
   }
   free(nv->file);
   free(nv->defaultPath);
   free(nv);
}

bool
Nvram_PowerOn(VM *vm)
{
   NvramDevice *nv = (NvramDevice *)calloc(1, sizeof *nv);
   if (nv == nullptr) {
      NOT_IMPLEMENTED_TAG("F(615)");
   }
   nv->dev.name = "NVMAN";
   nv->dev.powerOff = NvramPowerOff;
   const char *mode = Config_GetString("persistent", "nvram.mode");
   if (strcasecmp(mode, "persistent") == 0) {
      nv->mode = NVRAM_PERSISTENT;
   } else if (strcasecmp(mode, "nonPersistent") == 0) {
      nv->mode = NVRAM_NONPERSISTENT;
   } else {
      Msg_Append("msg.nvram.badMode", "Bad parameter nvram.mode: \"%s\".\n", mode);
      free(nv);
      return false;
   }
   nv->file = Config_GetPathName("nvram", "nvram");
   if (nv->file == nullptr) {
      free(nv);
      return false;
   }
   // An intact file skips Nvram_Manager, so defaultPath stays null until a read first fails.
   if (!NvramFileIntact(nv->file) && !Nvram_Manager(nv)) {
      NvramPowerOff(&nv->dev);
      return false;
   }
   // The device is attached once its file is known to be usable, and vm->nvram is set before the
   // operations that depend on it.
   Device_Add(vm, &nv->dev);
   vm->nvram = nv;
   NvramStore_SetOps(&kStoreOps);
   return true;
}
