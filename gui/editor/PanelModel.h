/*
 * PanelModel.h --
 *
 *    The values the configuration editor's panels edit, without any
 *    widget: each panel's record is loaded from the configuration keys
 *    the devices read, changed by the user field by field with a change
 *    mark, and written back mark by mark.  Also the checks of the sizes
 *    and file names the disk forms accept.  Kept apart from the widgets
 *    so that every key mapping can be exercised without a display.
 */
#ifndef GUI_EDITOR_PANELMODEL_H
#define GUI_EDITOR_PANELMODEL_H

#include <cstddef>
#include <cstdint>

#include "display/input/HostMouse.h"

#include "lib/disk/Disk.h"

/* One string table entry: the configuration value and the label shown. */
struct PanelName {
   const char *name;
   const char *label;
};

/* The index of name in the table, matched without regard to case; -1 none. */
int PanelModel_FindName(const PanelName *table, int count, const char *name);
/* Config_GetString(label, "%sMsg", name) of a table entry. */
const char *PanelModel_Label(const PanelName &entry);

/* ---- IDE and SCSI drives ---- */

enum { DRIVES_IDE = 4, DRIVES_SCSI = 7, DRIVE_TYPES = 4, DRIVE_MODES = 3 };
/* Disk sizes are typed in megabytes and made in sectors. */
constexpr uint32_t DRIVE_SECTORS_PER_MB = (1u << 20) / DISK_SECTOR_SIZE;
enum DriveType : uint32_t {
   DRIVE_TYPE_VIRTUAL = 0,
   DRIVE_TYPE_PLAIN = 1,
   DRIVE_TYPE_RAW = 2,
   DRIVE_TYPE_CDROM = 3,
};
enum DriveField {
   DRIVE_PRESENT,
   DRIVE_DEVICETYPE,
   DRIVE_MODE,
   DRIVE_FILENAME,
   DRIVE_STARTCONNECTED,
   DRIVE_FIELDS
};

extern const PanelName DriveIdeTypes[DRIVE_TYPES];
extern const PanelName DriveScsiTypes[DRIVE_TYPES];
extern const PanelName DriveModes[DRIVE_MODES];

struct DriveValues {
   bool present;
   uint32_t deviceType;
   uint32_t mode;
   char *fileName; // owned, or null
   bool startConnected;
   uint8_t changed[DRIVE_FIELDS];
   int32_t editMode; // a DeviceEditMode, set by the main window
};

/* "ide%d:%d" with channel i / 2 and unit i % 2, or "scsi0:%d". */
void DriveModel_Name(bool scsi, int index, char *buf, size_t size);
/* "P-M" ... "S-S", or "SCSI 0:0" ... */
void DriveModel_Label(bool scsi, int index, char *buf, size_t size);
void DriveModel_Load(DriveValues *d, bool scsi, int index);
void DriveModel_Apply(DriveValues *d, bool scsi, int index);
/* Writes "scsi0.present" when whether a SCSI drive is present changed. */
void DriveModel_ApplyScsiPresent(void);
bool DriveModel_SlavesHaveMasters(const DriveValues ide[DRIVES_IDE]);
/* Replaces the owned name when it differs; true when it did. */
bool DriveModel_SetFileName(DriveValues *d, const char *name);

/* The geometry a new virtual disk of mb megabytes gets on its bus. */
void DriveModel_Geometry(bool scsi, uint32_t mb, DiskGeometry *geo);

/*
 * A whole number in any C base notation, without trailing characters,
 * held in 64 bits; false for empty, malformed or overflowing text.
 */
bool PanelModel_ParseNumber(const char *text, int64_t *value);
/* A size in megabytes as a 32-bit sector count; FALSE when it is not
 * above zero or the count does not fit. */
bool PanelModel_MegabytesToSectors(int64_t mb, uint32_t *sectors);

/* What a file name stands for, found without opening anything that blocks. */
enum PathKind {
   PATH_MISSING,
   PATH_REGULAR,
   PATH_DIRECTORY,
   PATH_FIFO,
   PATH_DEVICE,
   PATH_OTHER,
   PATH_UNREADABLE
};
PathKind PanelModel_PathKind(const char *path);

/*
 * Disk information of a drive's file: only a readable regular file is
 * asked (a FIFO or device node is never opened); null otherwise or when
 * the library does not know it.  Free with Disk_FreeInfo.
 */
DiskInfo *DriveModel_ProbeFile(const char *path);

/*
 * Creates a new copy-on-write disk of the capacity text (megabytes) at
 * path for the drive's bus.  Every refusal appends its reason and leaves
 * the file system as it was.
 */
bool DriveModel_CreateDisk(const char *path, const char *capacityText, bool scsi);

/* ---- floppy, ethernet, serial and parallel devices ---- */

enum PortKind { PORT_FLOPPY, PORT_ETHERNET, PORT_SERIAL, PORT_PARALLEL, PORT_KINDS };
enum PortField {
   PORT_PRESENT,
   PORT_TYPE,
   PORT_PATH,
   PORT_BIDIRECTIONAL,
   PORT_STARTCONNECTED,
   PORT_FIELDS
};
enum { PORT_TYPE_FILE = 1, ETHERNET_TYPE_CUSTOM = 2 };

struct PortValues {
   bool present;
   uint32_t type;
   char *path; // owned, or null
   bool bidirectional;
   bool startConnected;
   uint8_t changed[PORT_FIELDS];
   int32_t editMode;
};

struct PortDesc {
   const char *prefix; // "floppy", "serial", ...
   int count;
   const PanelName *types;
   int numTypes;
   const char *typeKey; // "fileType" or "connectionType"
   const char *pathKey; // "fileName" or "vnet"
};
extern const PortDesc PortDescs[PORT_KINDS];

void PortModel_Load(PortKind kind, int index, PortValues *v);
void PortModel_Apply(PortKind kind, int index, PortValues *v);
bool PortModel_SetPath(PortValues *v, const char *path);
/* A new type by the user; a parallel port on a file loses bidirectional. */
void PortModel_SetType(PortKind kind, PortValues *v, uint32_t type);

/* ---- mouse and sound ---- */

/* The host mouse types and their names are the host mouse reader's
 * (HostMouseTypes, display/input/HostMouse.h). */
enum { MOUSE_HOST_TYPES = 6 };

struct MouseValues {
   int hostType; // code, 0 to 5
   char *device; // owned; "" for autodetect
   uint8_t typeChanged;
   uint8_t deviceChanged;
};
void MouseModel_Load(MouseValues *v);
void MouseModel_Apply(MouseValues *v);
/* The first name of a code. */
const char *MouseModel_TypeName(int code);

struct SoundValues {
   bool present;
   char *device; // owned
   bool startConnected;
   uint8_t startChanged;
   uint8_t presentChanged; // present and device
   int32_t editMode;
};
void SoundModel_Load(SoundValues *v);
void SoundModel_Apply(SoundValues *v);

/* ---- memory, guest OS and miscellaneous ---- */

enum { GUEST_OS_ROWS = 10 };
extern const PanelName GuestOSTable[GUEST_OS_ROWS];

enum MiscToggle {
   MISC_HOTKEY,
   MISC_FULLSCREEN,
   MISC_USEAPM,
   MISC_SUSPENDTOMEM,
   MISC_POWEROFF,
   MISC_POWERON,
   MISC_HIDE,
   MISC_RESIZE,
   MISC_TOGGLES
};

struct MiscValues {
   int32_t memsize;
   bool toggles[MISC_TOGGLES];
   int logging;      // 0 off, 1 normal, 2 debug
   char *redoLogDir; // owned, "" when unset
   int guestOS;      // row, -1 none
   uint8_t memoryChanged;
   uint8_t miscChanged;
   uint8_t guestChanged;
};
void MiscModel_Load(MiscValues *v);
void MiscModel_Apply(MiscValues *v);

#endif // GUI_EDITOR_PANELMODEL_H
