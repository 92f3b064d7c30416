/*
 * PanelModel.cpp --
 *
 *    Loading and writing the values of the configuration editor's panels:
 *    the drives, the removable and peripheral devices, the mouse, sound,
 *    memory, guest OS and miscellaneous settings.  Each field carries a
 *    change mark; apply writes the marked fields only, so keys the user
 *    never touched keep their place (or absence) in the file.
 */
#include "gui/editor/PanelModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/host/HostLinux.h"
#include "core/log/Log.h"
#include "gui/DialogUtil.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"
#include "lib/msg/Msg.h"

// Drive types by row. DriveValues.deviceType is a row number, and the name column is what the
// configuration stores. Row 0 is both the default and the fallback for an unknown name, so
// reordering rows changes behaviour. The SCSI table below lists the same kinds in the same order
// and differs only in the names of the virtual disk and the CD-ROM.
const PanelName DriveIdeTypes[DRIVE_TYPES] = {
   {"ata-hardDisk", "Virtual Disk"},
   {"plainDisk", "Plain Disk"},
   {"rawDisk", "Raw Disk"},
   {"atapi-cdrom", "CD-ROM"},
};
const PanelName DriveScsiTypes[DRIVE_TYPES] = {
   {"scsi-hardDisk", "Virtual Disk"},
   {"plainDisk", "Plain Disk"},
   {"rawDisk", "Raw Disk"},
   {"scsi-cdrom", "CD-ROM"},
};
// Row 0 has to remain persistent: DriveModel_Load falls back to it and treats every other row as a
// departure from the default.
const PanelName DriveModes[DRIVE_MODES] = {
   {"persistent", "Persistent"},
   {"undoable", "Undoable"},
   {"nonpersistent", "Nonpersistent"},
};

namespace {

// Shared by the floppy and parallel ports. As with the drive tables, the row number is the stored
// type and row 0 is the default.
const PanelName kFloppyTypes[] = {{"device", "Device"}, {"file", "File"}};
const PanelName kEthernetTypes[] = {
   {"bridged", "Bridged"},
   {"hostOnly", "Host-only"},
   {"custom", "Custom"},
};
const PanelName kSerialTypes[] = {{"device", "Device"}, {"file", "File"}, {"tty", "TTY"}};

/* The smallest and largest new virtual disk, in megabytes. */
const int64_t kMinCapacityMB = 1;
const int64_t kMaxCapacityMB = 2047;


char *
ModelStrdup(const char *s)
{
   return s != nullptr ? strdup(s) : nullptr;
}


// Makes the slot own a private copy of value, or null if value is null. Equal text leaves the old
// pointer in place. The slot must hold null or memory from malloc, so structures have to be zeroed
// before their first load.
void
ModelReplace(char **slot, const char *value)
{
   if (GX_StrCmpNull(*slot, value) != 0) {
      free(*slot);
      *slot = ModelStrdup(value);
   }
}

} // namespace


// Returns the row whose configuration name matches without regard to case, or -1 if there is none.
// A null name also gives -1, because the loop condition tests it before the first comparison.
int
PanelModel_FindName(const PanelName *table, int count, const char *name)
{
   for (int i = 0; name != nullptr && i < count; i++) {
      if (strcasecmp(table[i].name, name) == 0) {
         return i;
      }
   }
   return -1;
}


const char *
PanelModel_Label(const PanelName &entry)
{
   // The lookup key is built from the row's name, so "plainDisk" is looked up as "plainDiskMsg"
   // and shows "Plain Disk" when that key is not set.
   return Config_GetString(entry.label, "%sMsg", entry.name);
}


/* ---- drives ---- */

void
DriveModel_Name(bool scsi, int index, char *buf, size_t size)
{
   if (scsi) {
      snprintf(buf, size, "scsi%d:%d", 0, index);
   } else {
      // Two drives per IDE channel: index 0 is ide0:0, 1 is ide0:1, 2 is ide1:0 and 3 is ide1:1.
      snprintf(buf, size, "ide%d:%d", index / 2, index % 2);
   }
}


void
DriveModel_Label(bool scsi, int index, char *buf, size_t size)
{
   static const char *const ideLabels[DRIVES_IDE] = {"P-M", "P-S", "S-M", "S-S"};

   if (scsi) {
      snprintf(buf, size, "SCSI 0:%d", index);
   } else {
      // Follows the numbering of DriveModel_Name, so index 2, ide1:0, gives "S-M". The index is
      // not checked and has to be below DRIVES_IDE.
      snprintf(buf, size, "%s", ideLabels[index]);
   }
}


// Fills d from the configuration, giving absent keys their defaults. An unknown type or mode is
// reported and shown as row 0, but not marked as changed, so DriveModel_Apply leaves the original
// text in place until the user picks another value.
void
DriveModel_Load(DriveValues *d, bool scsi, int index)
{
   const PanelName *types = scsi ? DriveScsiTypes : DriveIdeTypes;
   char name[32];

   DriveModel_Name(scsi, index, name, sizeof name);
   d->present = Config_GetBool(FALSE, "%s.present", name);
   int type = PanelModel_FindName(types, DRIVE_TYPES,
                                  Config_GetString(types[0].name, "%s.deviceType", name));
   if (type < 0) {
      Msg_Post(MSG_ERROR, "msg.gx_ide.devtype", "Unknown IDE device type.\n");
      type = 0;
   }
   d->deviceType = (uint32_t)type;
   int mode =
      PanelModel_FindName(DriveModes, DRIVE_MODES, Config_GetString("persistent", "%s.mode", name));
   if (mode < 0) {
      Msg_Post(MSG_ERROR, "msg.gx_ide.mode", "Unknown IDE mode.\n");
      mode = 0;
   }
   d->mode = (uint32_t)mode;
   if (d->present && mode != 0) {
      Config_MarkModified("%s.mode", name);
   }
   char *path = Config_GetPathName(nullptr, "%s.fileName", name);
   // A drive without a file name is no error here: pending messages are discarded, and
   // ModelReplace sets the slot to null.
   if (path == nullptr) {
      Msg_Reset();
   }
   ModelReplace(&d->fileName, path);
   free(path);
   d->startConnected = Config_GetBool(TRUE, "%s.startConnected", name);
   memset(d->changed, 0, sizeof d->changed);
}


void
DriveModel_Apply(DriveValues *d, bool scsi, int index)
{
   const PanelName *types = scsi ? DriveScsiTypes : DriveIdeTypes;
   char name[32];

   DriveModel_Name(scsi, index, name, sizeof name);
   if (d->changed[DRIVE_PRESENT]) {
      Config_SetBool(d->present, "%s.present", name);
   }
   if (d->changed[DRIVE_DEVICETYPE]) {
      // The row number indexes the table for the drive's bus, so deviceType must be below
      // DRIVE_TYPES and scsi must match the value used at load time.
      Config_SetString(types[d->deviceType].name, "%s.deviceType", name);
   }
   if (d->changed[DRIVE_MODE]) {
      Config_SetString(DriveModes[d->mode].name, "%s.mode", name);
   }
   if (d->changed[DRIVE_FILENAME]) {
      Config_SetString(d->fileName != nullptr ? d->fileName : "", "%s.fileName", name);
   }
   if (d->changed[DRIVE_STARTCONNECTED]) {
      Config_SetBool(d->startConnected, "%s.startConnected", name);
   }
   // With the marks cleared, a second apply without further edits writes nothing.
   memset(d->changed, 0, sizeof d->changed);
}


// Derives the adapter's own key from its drives: if scsi0:3 is present, scsi0.present has to be
// true. It reads the configuration and not the panels' values, so it must run after
// DriveModel_Apply has written the SCSI drives.
void
DriveModel_ApplyScsiPresent(void)
{
   bool any = false;

   for (int i = 0; i < DRIVES_SCSI; i++) {
      any = any || Config_GetBool(FALSE, "scsi%d:%d.present", 0, i);
   }
   // Written only when it differs, so a machine without SCSI drives does not gain the key.
   if (any != (bool)Config_GetBool(FALSE, "scsi0.present")) {
      Config_SetBool(any, "scsi0.present");
   }
}


// False if a slave is present without the master on its channel, for example slot 3 (ide1:1)
// without slot 2 (ide1:0). Channels are judged separately, and empty ones pass.
bool
DriveModel_SlavesHaveMasters(const DriveValues ide[DRIVES_IDE])
{
   return !(ide[1].present && !ide[0].present) && !(ide[3].present && !ide[2].present);
}


// Returns whether the name changed but sets no change mark, unlike PortModel_SetPath; the caller
// has to mark DRIVE_FILENAME itself. A null old name always counts as different, even from an
// empty string.
bool
DriveModel_SetFileName(DriveValues *d, const char *name)
{
   if (d->fileName != nullptr && strcmp(d->fileName, name) == 0) {
      return false;
   }
   free(d->fileName);
   d->fileName = strdup(name);
   return true;
}


// Turns a size into a geometry. With 512-byte sectors, a SCSI cylinder of 64 x 32 sectors is
// exactly 1 MB, so 100 MB gives 100 cylinders; from 1024 MB on, 128 heads make it 2 MB, and 2047
// MB gives 1023 cylinders. An IDE cylinder is 15 x 63 x 512 = 483840 bytes, so 100 MB gives 216.
// The division rounds down, so the disk may be slightly smaller than requested.
void
DriveModel_Geometry(bool scsi, uint32_t mb, DiskGeometry *geo)
{
   if (!scsi) {
      geo->heads = 15;
      geo->sectors = 63;
   } else {
      geo->heads = mb < 1024 ? 64 : 128;
      geo->sectors = 32;
   }
   geo->cylinders =
      (uint32_t)((uint64_t)mb * 1048576 / ((uint64_t)geo->heads * geo->sectors * DISK_SECTOR_SIZE));
}


// Accepts a whole string as one number and leaves *value alone on failure. Base 0 means C prefixes
// count: "0x10" is 16 and "010" is 8. Leading blanks pass, while "12MB" and "12 " fail because
// text remains after the number.
bool
PanelModel_ParseNumber(const char *text, int64_t *value)
{
   if (text == nullptr || *text == 0) {
      return false;
   }
   char *end;
   // strtoll sets errno only on failure, so an old ERANGE would otherwise reject a good number.
   errno = 0;
   long long v = strtoll(text, &end, 0);
   if (errno == ERANGE || end == text || *end != 0) {
      return false;
   }
   *value = v;
   return true;
}


bool
PanelModel_MegabytesToSectors(int64_t mb, uint32_t *sectors)
{
   // Testing against the divided limit keeps the multiplication below from wrapping. Zero and
   // negative sizes are refused first, so the unsigned cast only sees positive values.
   if (mb <= 0 || (uint64_t)mb > UINT32_MAX / DRIVE_SECTORS_PER_MB) {
      return false;
   }
   *sectors = (uint32_t)mb * DRIVE_SECTORS_PER_MB;
   return true;
}


// Classifies a path from its stat data and opens it only if it is a regular file. Merely opening a
// FIFO could block, and opening a device could act on the hardware. stat follows symbolic links,
// so the kind is that of the target.
PathKind
PanelModel_PathKind(const char *path)
{
   struct stat st;

   if (path == nullptr || *path == 0) {
      return PATH_MISSING;
   }
   if (stat(path, &st) != 0) {
      // Only a permission failure is told apart; other stat errors count as missing.
      return errno == EACCES ? PATH_UNREADABLE : PATH_MISSING;
   }
   if (S_ISDIR(st.st_mode)) {
      return PATH_DIRECTORY;
   }
   if (S_ISFIFO(st.st_mode)) {
      return PATH_FIFO;
   }
   if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
      return PATH_DEVICE;
   }
   if (!S_ISREG(st.st_mode)) {
      return PATH_OTHER;
   }
   // Opening a regular file never blocks; O_NONBLOCK guards a file swapped meanwhile.
   int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
   // The open is there to test read permission, which the mode bits alone do not settle for the
   // current user.
   if (fd < 0) {
      return PATH_UNREADABLE;
   }
   close(fd);
   return PATH_REGULAR;
}


// Returns the disk's information, or null if the path is not a readable regular file, is not
// recognized as a disk, or reports zero sectors. Messages from a failed probe are discarded, so
// the caller sees only the null. A result that is returned has to be released with Disk_FreeInfo.
DiskInfo *
DriveModel_ProbeFile(const char *path)
{
   if (PanelModel_PathKind(path) != PATH_REGULAR) {
      return nullptr;
   }
   DiskInfo *info = Disk_GetInfo(path);
   if (info == nullptr) {
      Msg_Reset();
      return nullptr;
   }
   if (info->numSectors == 0) {
      Disk_FreeInfo(info);
      return nullptr;
   }
   return info;
}


// Checks the text, the size and then the path before anything is created, so a refused request
// leaves the file system untouched. Refusals are appended as messages and reported by returning
// false; showing them is left to the caller. Since PanelModel_ParseNumber reads the text, "0x10"
// asks for 16 MB.
bool
DriveModel_CreateDisk(const char *path, const char *capacityText, bool scsi)
{
   int64_t capacity;

   if (!PanelModel_ParseNumber(capacityText, &capacity)) {
      Msg_Append("msg.guix_disk_manager.badcapacity", "Malformed capacity \"%s\".\n",
                 capacityText != nullptr ? capacityText : "");
      return false;
   }
   if (capacity < kMinCapacityMB || capacity > kMaxCapacityMB) {
      Msg_Append("msg.guix_disk_manager.capacitybounds",
                 "Capacity must be between 1 and 2047 MB.\n");
      return false;
   }
   uint32_t limit;
   // The disk library has its own size limit besides the bounds above; both refusals use the same
   // message.
   if (!COWDisk_RootSizeOK((uint64_t)capacity * DRIVE_SECTORS_PER_MB, &limit)) {
      Msg_Append("msg.guix_disk_manager.capacitybounds",
                 "Capacity must be between 1 and 2047 MB.\n");
      return false;
   }
   // A new disk never replaces what is there: an existing disk would be
   // truncated, and a FIFO or device would be opened for writing.
   PathKind kind = PanelModel_PathKind(path);
   if (kind != PATH_MISSING) {
      if (kind == PATH_DIRECTORY) {
         Msg_Append("msg.gx_ide.isdir", "\"%s\" is a directory.\n", path);
      } else if (kind == PATH_UNREADABLE) {
         Msg_Append("msg.gx_ide.unreadable", "\"%s\" cannot be read.\n", path);
      } else {
         Msg_Append("msg.gx_ide.exists", "The file \"%s\" already exists.\n", path);
      }
      return false;
   }
   DiskGeometry geo;
   // The cast cannot lose anything, as capacity is between 1 and 2047 by now.
   DriveModel_Geometry(scsi, (uint32_t)capacity, &geo);
   DiskCreateParams params = {DISK_KIND_COW, 0, scsi ? "scsi" : "ide"};
   return Disk_Create(path, geo.cylinders, geo.heads, geo.sectors, &params);
}


/* ---- floppy, ethernet, serial, parallel ---- */

const PortDesc PortDescs[PORT_KINDS] = {
   {"floppy", 2, kFloppyTypes, 2, "fileType", "fileName"},
   {"ethernet", 3, kEthernetTypes, 3, "connectionType", "vnet"},
   {"serial", 4, kSerialTypes, 3, "fileType", "fileName"},
   {"parallel", 2, kFloppyTypes, 2, "fileType", "fileName"},
};


namespace {

bool
PortBidirectionalDefault(void)
{
   int major = Host_OSVersion(0);
   // True from version 2.2 on: 2.0 gives false, while 2.2, 2.4 and 3.0 give true.
   return major > 2 || (major == 2 && Host_OSVersion(1) >= 2);
}


void
PortReportUnknownType(PortKind kind, const char *t)
{
   switch (kind) {
   case PORT_FLOPPY:
      Msg_Post(MSG_ERROR, "msg.gx_floppy.type", "Unknown floppy type %s.\n", t);
      break;
   case PORT_ETHERNET:
      Msg_Post(MSG_ERROR, "msg.gx_net.type", "Unknown net connection type.\n");
      break;
   case PORT_SERIAL:
      Msg_Post(MSG_ERROR, "msg.gx_serial.type", "Unknown serial type %s.\n", t);
      break;
   default:
      Msg_Post(MSG_ERROR, "msg.gx_parallel.type", "Unknown parallel type %s.\n", t);
      break;
   }
}

} // namespace


// Loads any of the four port kinds through PortDescs, which supplies the key prefix, type table
// and key names; kind is the index into that table. Only defaults and keys peculiar to one kind
// are handled separately. v must be zeroed before its first load because the old path is freed.
void
PortModel_Load(PortKind kind, int index, PortValues *v)
{
   const PortDesc &d = PortDescs[kind];
   const char *p = d.prefix;

   switch (kind) {
   case PORT_FLOPPY:
      // The first floppy is present unless the configuration says otherwise; further ones are
      // absent by default.
      v->present = Config_GetBool(index == 0, "floppy%d.present", index);
      if (index == 0 && v->present) {
         Config_MarkModified("floppy0.present");
      }
      break;
   case PORT_PARALLEL:
      // Either key is enough to make the port present.
      v->present = Config_GetBool(FALSE, "parallel%d.present", index) ||
                   Config_GetBool(FALSE, "parallel%d.devicePresent", index);
      break;
   default:
      v->present = Config_GetBool(FALSE, "%s%d.present", p, index);
      break;
   }
   const char *t = Config_GetString(d.types[0].name, "%s%d.%s", p, index, d.typeKey);
   int type = PanelModel_FindName(d.types, d.numTypes, t);
   if (type < 0) {
      PortReportUnknownType(kind, t != nullptr ? t : "");
      type = 0;
   }
   v->type = (uint32_t)type;
   char floppyDefault[] = "/dev/fdX";
   // Position 7 is the X, so drive 1 becomes "/dev/fd1". A single character is replaced, so the
   // index has to be from 0 to 9.
   floppyDefault[7] = (char)('0' + index);
   const char *pathDefault = kind == PORT_FLOPPY     ? floppyDefault
                             : kind == PORT_ETHERNET ? ""
                                                     : nullptr;
   // ModelReplace copies the text, so the default may live in a local array. Serial and parallel
   // ports without a path end up with null.
   ModelReplace(&v->path, Config_GetString(pathDefault, "%s%d.%s", p, index, d.pathKey));
   // Ethernet has no such setting: the value stays false without a lookup, and PortModel_Apply
   // skips the key as well.
   v->startConnected =
      kind != PORT_ETHERNET && Config_GetBool(TRUE, "%s%d.startConnected", p, index);
   v->bidirectional = false;
   if (kind == PORT_PARALLEL) {
      v->bidirectional =
         Config_GetBool(PortBidirectionalDefault(), "parallel%d.bidirectional", index);
      // The conflict is only reported, and both values stay as read. Choosing the file type
      // through PortModel_SetType clears the bidirectional setting.
      if (v->bidirectional && v->type == PORT_TYPE_FILE) {
         Msg_Post(MSG_ERROR, "msg.gx_parallel.conflict",
                  "Error in configuration file: device parallel%d is\n"
                  "bidirectional yet connected to a file.\n",
                  index);
      }
   }
   memset(v->changed, 0, sizeof v->changed);
}


void
PortModel_Apply(PortKind kind, int index, PortValues *v)
{
   const PortDesc &d = PortDescs[kind];
   const char *p = d.prefix;

   if (v->changed[PORT_PRESENT]) {
      Config_SetBool(v->present, "%s%d.present", p, index);
   }
   if (v->changed[PORT_TYPE]) {
      Config_SetString(d.types[v->type].name, "%s%d.%s", p, index, d.typeKey);
   }
   if (v->changed[PORT_PATH]) {
      Config_SetString(v->path != nullptr ? v->path : "", "%s%d.%s", p, index, d.pathKey);
   }
   if (v->changed[PORT_BIDIRECTIONAL] && kind == PORT_PARALLEL) {
      Config_SetBool(v->bidirectional, "parallel%d.bidirectional", index);
   }
   if (v->changed[PORT_STARTCONNECTED] && kind != PORT_ETHERNET) {
      Config_SetBool(v->startConnected, "%s%d.startConnected", p, index);
   }
   memset(v->changed, 0, sizeof v->changed);
}


// Returns true only when the path really changed, and then sets the mark itself, so callers can
// use the result to decide whether the editor is dirty.
bool
PortModel_SetPath(PortValues *v, const char *path)
{
   if (GX_StrCmpNull(v->path, path) == 0) {
      return false;
   }
   ModelReplace(&v->path, path);
   v->changed[PORT_PATH] = 1;
   return true;
}


void
PortModel_SetType(PortKind kind, PortValues *v, uint32_t type)
{
   v->type = type;
   v->changed[PORT_TYPE] = 1;
   // A parallel port connected to a file cannot be bidirectional, so both settings change together
   // and both are marked. Otherwise the next apply could write the pair that PortModel_Load
   // reports as a conflict.
   if (kind == PORT_PARALLEL && type == PORT_TYPE_FILE) {
      v->bidirectional = false;
      v->changed[PORT_BIDIRECTIONAL] = 1;
   }
}


/* ---- mouse and sound ---- */

const char *
MouseModel_TypeName(int code)
{
   // The table ends with a null name. An unknown code yields the first entry's name, so the result
   // can be written to the configuration without a check.
   for (const HostMouseTypeName *t = HostMouseTypes; t->name != nullptr; t++) {
      if (t->code == code) {
         return t->name;
      }
   }
   return HostMouseTypes[0].name;
}


void
MouseModel_Load(MouseValues *v)
{
   const char *t = Config_GetString("autodetect", "mouse.hostType");
   // Stands if the search below reaches the end of the table, in which case the unknown name is
   // reported and the type is left unmarked.
   v->hostType = 0;
   const HostMouseTypeName *m = HostMouseTypes;
   while (m->name != nullptr && strcasecmp(m->name, t) != 0) {
      m++;
   }
   if (m->name != nullptr) {
      v->hostType = m->code;
   } else {
      Msg_Post(MSG_ERROR, "msg.gx_mouse.type", "Unknown mouse host type \"%s\".\n", t);
   }
   // An empty name is the default, and the mouse panel shows it as autodetection.
   ModelReplace(&v->device, Config_GetString("", "mouse.fileName"));
   v->typeChanged = 0;
   v->deviceChanged = 0;
}


void
MouseModel_Apply(MouseValues *v)
{
   if (v->typeChanged) {
      Config_SetString(MouseModel_TypeName(v->hostType), "mouse.hostType");
   }
   if (v->deviceChanged) {
      Config_SetString(v->device != nullptr ? v->device : "", "mouse.fileName");
   }
   v->typeChanged = 0;
   v->deviceChanged = 0;
}


// Leaves editMode alone, since that is not a configuration value; the panel sets it.
void
SoundModel_Load(SoundValues *v)
{
   v->present = Config_GetBool(FALSE, "sound.present");
   ModelReplace(&v->device, Config_GetString("/dev/dsp", "sound.device"));
   v->startConnected = Config_GetBool(TRUE, "sound.startConnected");
   v->startChanged = 0;
   v->presentChanged = 0;
}


void
SoundModel_Apply(SoundValues *v)
{
   // One mark covers two keys, so changing just the device writes sound.present too, with its
   // current value.
   if (v->presentChanged) {
      Config_SetBool(v->present, "sound.present");
      Config_SetString(v->device != nullptr ? v->device : "", "sound.device");
   }
   if (v->startChanged) {
      Config_SetBool(v->startConnected, "sound.startConnected");
   }
   v->startChanged = 0;
   v->presentChanged = 0;
}


/* ---- memory, guest OS, misc ---- */

const PanelName GuestOSTable[GUEST_OS_ROWS] = {
   {"dos", "MS DOS"},       {"win31", "Windows 3.1"},  {"win95", "Windows 95"},
   {"win98", "Windows 98"}, {"nt4", "Windows NT 4.0"}, {"win2000", "Windows 2000"},
   {"linux", "Linux"},      {"freebsd", "FreeBSD"},    {"os2", "OS/2 (experimental)"},
   {"other", "Other"},
};

namespace {

// Describes one check box: its key, the key's default as stored in the file, and whether the box
// shows the opposite of the file. suspendToDisk defaults to true and is inverse, so without the
// key its box is off.
struct MiscKey {
   const char *key;
   bool def;
   bool inverse;
};
/* In MiscToggle order. */
const MiscKey kMiscKeys[MISC_TOGGLES] = {
   {"gui.controlShiftAlt", false, false}, {"gui.fullScreenAtPowerOn", false, false},
   {"apmSuspend", false, false},          {"suspendToDisk", true, true},
   {"gui.exitAtPowerOff", false, false},  {"gui.powerOnAtStartUp", false, false},
   {"hard-disk.enableIBR", false, false}, {"gui.fullScreenResize", true, false},
};

// Replaces an old hint.guestOS value once guestOS has been written.
const char kObsoleteGuestOS[] = "(obsolete---use guestOS instead)";

} // namespace


void
MiscModel_Load(MiscValues *v)
{
   v->memsize = Config_GetLong(32, "memsize");
   for (int i = 0; i < MISC_TOGGLES; i++) {
      bool value = Config_GetBool(kMiscKeys[i].def, "%s", kMiscKeys[i].key);
      v->toggles[i] = kMiscKeys[i].inverse ? !value : value;
   }
   // Folds two keys into one level: 0 is no logging, 1 is logging and 2 is logging with debug
   // output. With logging off, debug is not consulted, so the level is 0 even if debug is true.
   v->logging = !Config_GetBool(TRUE, "logging") ? 0 : Config_GetBool(FALSE, "debug") ? 2 : 1;
   ModelReplace(&v->redoLogDir, Config_GetString("", "redoLogDir"));
   const char *g = Config_GetString(nullptr, "guestOS");
   // guestOS takes precedence; the older hint is read only when guestOS is not set.
   if (g == nullptr) {
      g = Config_GetString("unknown", "hint.guestOS");
   }
   // Stays -1 when no row matches, as with the default "unknown". MiscModel_Apply then leaves the
   // guest OS keys alone.
   v->guestOS = -1;
   for (int i = GUEST_OS_ROWS - 1; i >= 0 && v->guestOS < 0; i--) {
      if (strcasecmp(GuestOSTable[i].name, g) == 0) {
         v->guestOS = i;
      }
   }
   v->memoryChanged = 0;
   v->miscChanged = 0;
   v->guestChanged = 0;
}


void
MiscModel_Apply(MiscValues *v)
{
   if (v->memoryChanged) {
      Config_SetLong(v->memsize, "memsize");
   }
   // One mark stands for the whole group, so changing a single check box writes all toggles, the
   // redo log directory and both logging keys.
   if (v->miscChanged) {
      for (int i = 0; i < MISC_TOGGLES; i++) {
         // Undoes the inversion made at load: a stored false for suspendToDisk shows as on, and is
         // written back as false.
         bool value = kMiscKeys[i].inverse ? !v->toggles[i] : v->toggles[i];
         Config_SetBool(value, "%s", kMiscKeys[i].key);
      }
      Config_SetString(v->redoLogDir != nullptr ? v->redoLogDir : "", "redoLogDir");
      // Reverses the folding in MiscModel_Load: level 0 writes false and false, 1 writes true and
      // false, 2 writes true and true. Log_Configure is called after both keys are set.
      Config_SetBool(v->logging >= 1, "logging");
      Config_SetBool(v->logging >= 2, "debug");
      Log_Configure();
   }
   // The row test keeps -1 from being used as a table index when the guest OS was not recognized.
   if (v->guestChanged && v->guestOS >= 0) {
      Config_SetString(GuestOSTable[v->guestOS].name, "guestOS");
      // The hint is overwritten only where it already exists, so files without it do not gain the
      // key.
      if (!Config_NotSet("hint.guestOS")) {
         Config_SetString(kObsoleteGuestOS, "hint.guestOS");
      }
   }
   v->memoryChanged = 0;
   v->miscChanged = 0;
   v->guestChanged = 0;
}
