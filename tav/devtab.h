// Device table, global parameters, device list and raw-partition table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum ParamKind : int32_t {
   PK_FLAG = 2,
   PK_INT = 3,
   PK_SIZE = 4,
   PK_GSIZE = 5,
   PK_UNITS = 6,
   PK_TEXT = 7,
   PK_YESNO = 8,
};

struct OptText {
   bool set = false;
   std::string v;
   const char *
   c_str() const
   {
      return set ? v.c_str() : nullptr;
   }
};

// One keyword or global parameter.  addr points to an int64_t (numbers,
// YES/NO), an OptText (texts) or the uint32_t flag word (flags).
struct ParamDesc {
   const char *name;
   void *addr;
   int32_t kind;
   const char *deftext;
   int64_t defval; // flags: the bit
   int64_t unit;   // divisor for sizes, 0 means 1
   int32_t global_ok;
};

enum : uint32_t {
   DF_REOPEN = 0x0001,
   DF_TAPE = 0x0002,
   DF_RAWTAPE = 0x0004,
   DF_NOREWIND = 0x0008,
   DF_ADVANCE = 0x0010,
   DF_NOREOPEN = 0x0020,
   DF_QFWRITE = 0x0040,
   DF_EJECT = 0x0080,
   DF_FORMAT = 0x0100,
   DF_SHMCOPY = 0x0200,
   DF_RAWFLOPPY = 0x0400,
   DF_IGNORECLOSE = 0x0800,
   DF_REBLOCKS = 0x1000,
   DF_NOAUTOSCAN = 0x2000,
   DF_OPENRW = 0x4000,
   DF_LARGEFILE = 0x8000,
};

struct DeviceEntry {
   std::string entname;
   OptText devname, fmtcmd;
   uint32_t flags = 0;
   int64_t size = 0;
   int64_t shmmax = 0, shmall = 0;
   int64_t bufsize = 0, asbufsize = 0, maxbufsize = 0, minbufsize = 0, blocksize = 0;
   int64_t endnulls = 0, shmseg = 0;
   int64_t seek = 0;
   int64_t prerr = 0, pwerr = 0, zrerr = 0, zwerr = 0, frerr = 0, fwerr = 0, wperr = 0, ederr = 0;
   int64_t openretries = 1, iotimeout = 0, iowait = 0, opentimeout = 3600, maxrewindtime = 0,
           minrewindtime = 25;
   OptText resetcmd, rfmcmd, wfmcmd, retencmd, positioncmd, locatecmd, rewindcmd, ejectcmd;
   OptText rmtsh, rmtsvr;
};

struct TavParams {
   int64_t tabonly = 0, devnamecheck = 1, matchlevel = 2, maxfilenamelen = 255, maxwrites = 1000;
   int64_t overwriteprotect = 1, readchecklevel = 1, recycledays = 7;
   int64_t zbufsize = 1050112, zinbufsize = 4096, dirdateselect = 0, zoutbufsize = 6144;
   OptText mountcmd, unmountcmd, tavhelp;
   int64_t maxwarnings = 1000, maxerrors = 500;
   OptText tavxpat, tavraw, tavsmartrest, tavremovelog, tavtmpdir;
   int64_t automount = 1;
};

extern TavParams params;
extern DeviceEntry dev_record;
extern DeviceEntry *cur_dev;    // null when the device has no entry
extern std::string devtab_name; // name of the table used

// Load the entry of a device (null: the table's first entry).  Resets the
// global parameters and keywords first.  Returns cur_dev.
DeviceEntry *load_device_entry(const char *name);
// Parse one entry's keyword text into rec (exposed for tests).
void parse_entry_text(const char *text, DeviceEntry *rec);
bool apply_global_line(const char *text);
void reset_params();

void dump_params();
void dump_errnos();
bool check_mount_cmds();

// Error classification of a transfer by the current entry.
bool err_end_of_medium(ssize_t result, int err, bool reading);
bool err_end_of_device(ssize_t result, int err);
bool err_unformatted(ssize_t result, int err, bool reading);
bool err_write_protected(ssize_t result, int err);
bool dev_rawtape();
bool dev_eject();
bool dev_shmcopy();
bool dev_can_seek(const char *name);

// Devices named by repeated -f.
void devlist_add(const char *name);
const char *devlist_first();
// The next device at a volume change; null after the last one, when the
// list starts again at the first device (devlist_current) and the
// operator is asked to load it.
const char *devlist_next();
const char *devlist_current();
size_t devlist_count();
void devlist_stop(); // cycling discontinued

// Raw-partition table.
struct RawPartEntry {
   std::string name;
   int64_t size = 0, blksize = 0, offset = 0;
};
struct RawDevice {
   RawPartEntry part;
   uint64_t ino = 0, dev = 0;
   bool done = false;
};
const RawPartEntry *rawpart_lookup(const char *name);
bool rawdev_add(const char *name);
std::vector<RawDevice> &rawdev_list();
RawDevice *rawdev_find(const char *name, uint64_t ino, uint64_t dev);
void rawpart_free();

int64_t errno_by_name(const char *name); // -1 unknown
