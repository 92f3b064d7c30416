/*
 * GuestOS.cpp --
 *
 *    The guest OS named by the configuration, its option defaults and the
 *    monitor control flags built from them.
 */
#include "core/GuestOS.h"

#include <cstring>
#include <strings.h>

#include "core/GuiServices.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"

namespace {

// Turns the guest name in the configuration into an id and derives from it the option defaults,
// the monitor's control-flag word and the tools image and URL. GuestOS_PowerOn stores the id in
// vm->guestOS, and GetOS_GetLong matches its rows against that field, so the power-on step has to
// come before an option is read or GuestOS_SetControlFlags builds the word. The tools functions
// need no machine: they read the name from the configuration again at each call.
struct GuestOSName {
   const char *name;
   int32_t id;
};

/* The first name of an id is its name. */
const GuestOSName guestNames[] = {
   {"dos", GUEST_OS_DOS},         {"win31", GUEST_OS_WIN31},     {"win95", GUEST_OS_WIN95},
   {"win98", GUEST_OS_WIN98},     {"nt4", GUEST_OS_NT},          {"winnt", GUEST_OS_NT},
   {"win2000", GUEST_OS_WIN2000}, {"linux", GUEST_OS_LINUX},     {"os2", GUEST_OS_OS2},
   {"other", GUEST_OS_OTHER},     {"freebsd", GUEST_OS_FREEBSD},
};

// A default, not a forced setting: GetOS_GetLong returns value just when the configuration does
// not set the key. The first row that fits wins.
struct GuestOption {
   const char *key;
   int32_t id; // 0: every guest
   int32_t value;
};

/* Guest-specific rows stand before a key's row for every guest. */
const GuestOption guestOptions[] = {
   {"monitor_init.fourMB", GUEST_OS_OS2, 1},
   {"monitor_init.fourMB", GUEST_OS_WIN2000, 1},
   {"monitor_init.fourMB", GUEST_OS_NT, 1},
   {"monitor_init.fourMB", 0, 0},
   {"monitor_init.maxGDT", 0, 4},
   {"monitor_init.maxLDT", GUEST_OS_LINUX, 0},
   {"monitor_init.maxLDT", 0, 16},
   {"ntreloc", GUEST_OS_WIN2000, 1},
   {"ntreloc", GUEST_OS_NT, 1},
   {"ntreloc", 0, 0},
   {"win9xdtopt", GUEST_OS_WIN95, 1},
   {"win9xdtopt", GUEST_OS_WIN98, 1},
   {"win9xdtopt", GUEST_OS_NT, 1},
   {"win9xdtopt", GUEST_OS_WIN2000, 1},
   {"win9xdtopt", 0, 0},
   {"simdt", 0, 0},
   {"suspend.useAPM", GUEST_OS_LINUX, 0},
   {"suspend.useAPM", 0, 1},
   {"os2.enable", GUEST_OS_OS2, 1},
   {"os2.enable", 0, 0},
   {"keyboard.mouseWait", GUEST_OS_OS2, 100},
   {"keyboard.mouseWait", 0, 700},
   {"floppy.minVirtualTime", GUEST_OS_OS2, 1000},
   {"floppy.minVirtualTime", 0, 0},
   {"mmu.adaptive", GUEST_OS_OS2, 0},
   {"mmu.adaptive", 0, 0},
   {"memtrimidle", 0, 1},
   {"cpuhaltdesched", 0, 1},
   {"cpupassrdtsc", 0, 1},
   {"cpugpuserrdtsc", 0, 0},
   {"statsOnRDTSC", 0, 0},
   {"apic.enable", 0, 0},
   {"dirtyOnUnlock", 0, 0},
   {"swsinglestep", 0, 1},
};
// Adding or removing a row means changing this count too, or the build stops.
static_assert(sizeof guestOptions / sizeof guestOptions[0] == 34, "34 option rows");

// The key has to have a row in guestOptions; without one the lookup gives -1 and the bit stays
// clear.
struct ControlFlag {
   const char *key;
   uint32_t bit;
};

// MONCTRL_PAGEDIR_1023 has no row because GuestOS_ControlFlags sets it for every guest.
const ControlFlag controlFlags[] = {
   {"memtrimidle", MONCTRL_MEM_TRIM_IDLE},
   {"cpuhaltdesched", MONCTRL_HALT_DESCHED},
   {"cpupassrdtsc", MONCTRL_PASS_RDTSC},
   {"cpugpuserrdtsc", MONCTRL_GP_USER_RDTSC},
   {"statsOnRDTSC", MONCTRL_STATS_ON_RDTSC},
   {"apic.enable", MONCTRL_APIC},
   {"os2.enable", MONCTRL_OS2},
   {"dirtyOnUnlock", MONCTRL_DIRTY_ON_UNLOCK},
   {"mmu.adaptive", MONCTRL_MMU_ADAPTIVE},
   {"ntreloc", MONCTRL_NT_RELOC},
   {"win9xdtopt", MONCTRL_WIN9X_DTOPT},
   {"swsinglestep", MONCTRL_SW_SINGLESTEP},
   {"simdt", MONCTRL_SIMDT},
};

struct GuestTools {
   int32_t id;
   const char *image; // null: none
   const char *url;
};

// Guests without a row, such as DOS, get neither an image nor a URL.
const GuestTools guestTools[] = {
   {GUEST_OS_OS2, nullptr, "http://www.ostrel.example/tools/os2.html"},
   {GUEST_OS_WIN95, "windows.flp", "http://www.ostrel.example/tools/windows.html"},
   {GUEST_OS_WIN98, "windows.flp", "http://www.ostrel.example/tools/windows.html"},
   {GUEST_OS_NT, "windows.flp", "http://www.ostrel.example/tools/windows.html"},
   {GUEST_OS_WIN2000, "windows.flp", "http://www.ostrel.example/tools/windows.html"},
   {GUEST_OS_LINUX, "linux.flp", "http://www.ostrel.example/tools/linux.html"},
   {GUEST_OS_FREEBSD, "freebsd.flp", "http://www.ostrel.example/tools/freebsd.html"},
};


// Null when no guest is named or the guest has no row in guestTools.
const GuestTools *
GuestOSToolsEntry(void)
{
   const char *name = Config_GetString(nullptr, "guestOS");
   if (name == nullptr) {
      // A configuration that was not upgraded still names its guest under the old key.
      name = Config_GetString(nullptr, "hint.guestOS");
   }
   if (name == nullptr) {
      return nullptr;
   }
   int32_t id = GuestOS_Lookup(name);
   for (const GuestTools &t : guestTools) {
      if (t.id == id) {
         return &t;
      }
   }
   return nullptr;
}

} // namespace


// Case does not matter for the listed names, so "LINUX" gives GUEST_OS_LINUX. A null or unlisted
// name gives GUEST_OS_UNKNOWN.
int32_t
GuestOS_Lookup(const char *name)
{
   if (name == nullptr) {
      return GUEST_OS_UNKNOWN;
   }
   // Whatever follows these six characters is accepted, so "other:foo" is GUEST_OS_OTHER and not
   // an unknown guest.
   if (strncmp(name, "other:", 6) == 0) {
      return GUEST_OS_OTHER;
   }
   for (const GuestOSName &g : guestNames) {
      if (strcasecmp(g.name, name) == 0) {
         return g.id;
      }
   }
   return GUEST_OS_UNKNOWN;
}


// Two names may share an id, so a name need not survive the round trip: "winnt" looks up to
// GUEST_OS_NT, whose name comes back as "nt4".
const char *
GuestOS_Name(int32_t id)
{
   for (const GuestOSName &g : guestNames) {
      if (g.id == id) {
         return g.name;
      }
   }
   return "unknown";
}


// Fills vm->guestOS from the configuration. On false an error has been posted, for a missing or an
// unsupported name.
bool
GuestOS_PowerOn(VM *vm)
{
   const char *name = Config_GetString(nullptr, "guestOS");
   char oldName[256];

   if (name == nullptr) {
      const char *hint = Config_GetString(nullptr, "hint.guestOS");
      if (hint != nullptr) {
         // A copy, because hint.guestOS is overwritten below while the text is still needed as the
         // guest's name.
         Str_Strcpy(oldName, hint, sizeof oldName);
         int answer =
            Msg_Hint(TRUE, "hint.guestos.backward", MSG_HINT_OKCANCEL,
                     "In the version of Ostrel that created your configuration, the Guest OS "
                     "setting was advisory only.  In this version, the setting is required for "
                     "performance and correctness.\n\nYour configuration defines the variable "
                     "`hint.guestOS' to `%s'.  Please make sure that this value reflects the "
                     "guest OS you are running.\n\nClick OK to upgrade your configuration file. "
                     "(You will need to save the file later.)\n\nClick Cancel to continue "
                     "without upgrading.\n",
                     oldName);
         // Answer 1 leaves the configuration as it is; any other moves the value to guestOS and
         // marks the configuration modified.
         if (answer != 1) {
            Config_SetString(oldName, "guestOS");
            Config_SetString("(obsolete---use guestOS instead)", "hint.guestOS");
            Gui().setConfigModified(true);
         }
         // Upgraded or not, this run goes on with the hinted name.
         name = oldName;
      }
   }
   if (name == nullptr) {
      Msg_Post(MSG_ERROR, "msg.guestos.noname",
               "The configuration file does not specify the guest OS.\n"
               "The guest OS may be set in the `Guest OS' panel\n"
               "of the configuration editor.\n");
      return false;
   }
   vm->guestOS = GuestOS_Lookup(name);
   if (vm->guestOS == GUEST_OS_UNKNOWN) {
      Msg_Post(MSG_ERROR, "msg.guestos.badname",
               "Guest OS `%s' is not supported.\n"
               "Please select a guest OS in the `Guest OS' panel\n"
               "of the configuration editor.\n",
               name);
      return false;
   }
   Warning("GuestOSId = 0x%x \n", (unsigned)vm->guestOS);
   return true;
}


// Walks the rows in order and skips those for other keys or other guests. For
// "monitor_init.maxLDT" a Linux guest stops at its own row and gets 0, while the others reach the
// general row and get 16.
int32_t
GetOS_GetLong(VM *vm, const char *key)
{
   for (const GuestOption &o : guestOptions) {
      if (strcasecmp(o.key, key) != 0 || (o.id != 0 && o.id != vm->guestOS)) {
         continue;
      }
      // The key is passed as an argument to "%s", so a percent sign in it is not read as a format.
      if (Config_NotSet("%s", key)) {
         return o.value;
      }
      return Config_GetLong(o.value, "%s", key);
   }
   Warning("GetOS_GetLong %s not found \n", key);
   // A configured -1 looks the same to the caller; the warning marks an unknown key.
   return -1;
}


// Bits are added and never cleared. The value must be exactly 1: 0, 2 or the -1 of an unknown key
// leave the flag word alone.
void
GetOS_SetFlag(VM *vm, const char *key, uint32_t bit, uint32_t *flags)
{
   if (GetOS_GetLong(vm, key) == 1) {
      *flags |= bit;
   }
}


// With none of the keys configured, a Linux guest gets 0x80 + 0x8 + 0x4 + 0x1 + 0x10000 = 0x1008d;
// Windows 2000 adds 0x4000 and 0x8000 for 0x1c08d.
uint32_t
GuestOS_ControlFlags(VM *vm)
{
   uint32_t flags = MONCTRL_PAGEDIR_1023;

   for (const ControlFlag &f : controlFlags) {
      GetOS_SetFlag(vm, f.key, f.bit, &flags);
   }
   return flags;
}


bool
GuestOS_SetControlFlags(VM *vm)
{
   uint32_t flags = GuestOS_ControlFlags(vm);

   // Without a shared misc block the word is only logged, and the step still succeeds.
   if (vm->misc != nullptr) {
      // Word 7 of 4-byte words starts at byte 28 of the block.
      uint8_t *word = reinterpret_cast<uint8_t *>(vm->misc) + 4 * SHARED_MISC_CONTROL_FLAGS_WORD;
      memcpy(word, &flags, sizeof flags); // little-endian host
   }
   Warning("Monitor controlFlags set to 0x%x\n", flags);
   return true;
}


// The result lies in a static buffer: the next call overwrites it, and the caller must not free
// it. With libdir unset, a Linux guest gives /usr/local/lib/ostrel/floppies/linux.flp.
const char *
GuestOS_ToolsImagePath(void)
{
   static char path[512];
   const GuestTools *t = GuestOSToolsEntry();

   if (t == nullptr || t->image == nullptr) {
      return nullptr;
   }
   const char *libdir = Config_GetString("/usr/local/lib/ostrel", "libdir");
   Str_Sprintf(path, sizeof path, "%s/floppies/%s", libdir, t->image);
   return path;
}


// A guest can have a URL without an image: for OS/2 this returns a text where
// GuestOS_ToolsImagePath returns null.
const char *
GuestOS_ToolsURL(void)
{
   const GuestTools *t = GuestOSToolsEntry();

   return t != nullptr ? t->url : nullptr;
}
