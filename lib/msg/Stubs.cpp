// Placeholder bodies, replaced module by module.
#include <cstdlib>
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"
#include "lib/msg/Util.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/HostPosix.h"
#include "lib/msg/FileIO.h"
#include "lib/msg/DblList.h"
#include "lib/msg/LibHooks.h"
#include "lib/config/Dict.h"
#include "lib/config/Config.h"

// The lock calls ignore their arguments and answer -1, so a caller sees each attempt to take or
// release a lock fail, while the stale-lock call returns without doing or reporting anything.
int HostPosix_Lock(const char *, Bool, char *, size_t) { return -1; }
int HostPosix_Unlock(const char *, Bool, char *, size_t) { return -1; }
int HostPosix_CreateLockFile(const char *, const char *, const char *, Bool) { return -1; }
int HostPosix_RemoveLockFile(const char *, const char *) { return -1; }
void HostPosix_RemoveStaleLocks(const char *) {}
