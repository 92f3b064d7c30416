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

const MsgButtonList Msg_YesNoButtons[] = {{"msg.disk.yesButton", "Yes"}, {"msg.disk.noButton", "No"}, {nullptr, nullptr}};
const MsgButtonList Msg_RetryAbortButtons[] = {{"msg.retry", "Retry"}, {"msg.abort", "Abort"}, {nullptr, nullptr}};
void Msg_Append(const char *, const char *, ...) {}
void Msg_VAppend(const char *, const char *, va_list) {}
void Msg_Post(MsgSeverity, const char *, const char *, ...) {}
int Msg_Question(const MsgButtonList *, const char *, const char *, ...) { return 0; }
int Msg_Hint(Bool, const char *, int, const char *, ...) { return 0; }
int Msg_Progress(int, Bool, const char *, const char *, ...) { return 0; }
char *Msg_GetFileName(const char *) { return nullptr; }
void Msg_Reset(void) {}
Bool Msg_Present(void) { return FALSE; }
const char *Msg_GetPending(void) { return ""; }
const char *Msg_ErrString(void) { return ""; }
const char *Msg_StrError(int) { return ""; }
void Msg_SetCallbacks(const MsgCallbacks *) {}
void Msg_GetCallbacks(MsgCallbacks *) {}
const char *Msg_SeverityLabel(MsgSeverity) { return ""; }
Bool Msg_FormatsMatch(const char *, const char *) { return FALSE; }
int Str_Sprintf(char *, size_t, const char *, ...) { return 0; }
int Str_Vsprintf(char *, size_t, const char *, va_list) { return 0; }
char *Str_Strcpy(char *d, const char *, size_t) { return d; }
char *Str_Strcat(char *d, const char *, size_t) { return d; }
void DblList_Init(DblList *) {}
void DblList_Link(DblList *, DblList *) {}
void DblList_Splice(DblList *, DblList *) {}
int Util_ReadLine(FILE *, char *, int) { return 0; }
Bool File_Exists(const char *) { return FALSE; }
int File_UnlinkFollow(const char *) { return -1; }
int File_SplitName(const char *, const char **) { return 0; }
int Util_MakeTempFile(const char *, char **) { return -1; }
int Util_OpenProcExe(void) { return -1; }
void Util_ExpandNameTag(const char *, char *) {}
void Util_Backtrace(int) {}
void FileIO_Invalidate(FileIOHandle *) {}
Bool FileIO_IsValid(FileIOHandle) { return FALSE; }
FileIOResult FileIO_Open(FileIOHandle *, const char *, int, FileIOOpenAction) { return FILEIO_ERROR; }
int64_t FileIO_Seek(FileIOHandle, int64_t, int) { return -1; }
FileIOResult FileIO_Write(FileIOHandle, const void *, size_t, size_t *) { return FILEIO_ERROR; }
FileIOResult FileIO_Read(FileIOHandle, void *, size_t, size_t *) { return FILEIO_ERROR; }
Bool FileIO_Close(FileIOHandle) { return FALSE; }
const char *FileIO_MsgError(FileIOResult) { return ""; }
const char *Hostinfo_ProgramPath(const char *) { return nullptr; }
const char *Hostinfo_HostName(void) { return nullptr; }
char *Hostinfo_Cwd(void) { return nullptr; }
char *Hostinfo_Fullpath(const char *) { return nullptr; }
int64_t Hostinfo_GetFreeSpace(const char *) { return -1; }
Bool IsGroupMember(gid_t) { return FALSE; }
Bool Hostinfo_IsWritableDir(const char *) { return FALSE; }
char *Hostinfo_GetTmpDir(Bool) { return nullptr; }
char *Hostinfo_GetLogFileName(Bool) { return nullptr; }
Bool Hostinfo_IsRemoteFS(const char *) { return FALSE; }
int HostPosix_Lock(const char *, Bool, char *, size_t) { return -1; }
int HostPosix_Unlock(const char *, Bool, char *, size_t) { return -1; }
int HostPosix_CreateLockFile(const char *, const char *, const char *, Bool) { return -1; }
int HostPosix_RemoveLockFile(const char *, const char *) { return -1; }
void HostPosix_RemoveStaleLocks(const char *) {}
void LibHooks_Set(const LibHooks *) {}
const LibHooks *LibHooks_Get(void) { static LibHooks h{}; return &h; }
Dictionary *Dictionary_Create(void) { return nullptr; }
void Dictionary_Free(Dictionary *) {}
void Dictionary_Clear(Dictionary *) {}
Bool Dictionary_Load(Dictionary *, const char *, DictOrigin) { return FALSE; }
Bool Dictionary_Write(Dictionary *, const char *, Bool, const char *) { return FALSE; }
void *Dictionary_Get(Dictionary *, const void *, DictParamType, const char *, ...) { return nullptr; }
void *Dictionary_VGet(Dictionary *, const void *, DictParamType, const char *, va_list) { return nullptr; }
void Dictionary_Set(Dictionary *, const void *, DictParamType, const char *, ...) {}
void Dictionary_VSet(Dictionary *, const void *, DictParamType, const char *, va_list) {}
Bool Dictionary_IsDefined(Dictionary *, const char *, ...) { return FALSE; }
Bool Dictionary_IsDefault(Dictionary *, const char *, ...) { return TRUE; }
const char *Dictionary_GetAsString(Dictionary *, const char *, ...) { return nullptr; }
DictEntry *Dictionary_SetFromString(Dictionary *, const char *, DictOrigin, Bool) { return nullptr; }
void Dictionary_MarkModified(Dictionary *, const char *, ...) {}
Bool Dictionary_IsModified(Dictionary *) { return FALSE; }
void Dictionary_SetAllWithPrefix(Dictionary *, const char *, DictParamType, const void *) {}
void Dictionary_Update(Dictionary *, Dictionary *) {}
void Dictionary_AddLeadingLines(Dictionary *, const char *const *) {}
void Dictionary_CheckExecLine(Dictionary *, const char *) {}
void Dictionary_Dump(Dictionary *) {}
DictEntry *Dictionary_Find(Dictionary *, const char *) { return nullptr; }
static Bool sFalse, sZero;
static int32_t sLong;
void *Config_Get(const void *d, DictParamType, Bool, const char *, ...) { return const_cast<void *>(d); }
void *Config_VGet(const void *d, DictParamType, Bool, const char *, va_list) { return const_cast<void *>(d); }
void Config_Set(const void *, DictParamType, Bool, const char *, ...) {}
void Config_VSet(const void *, DictParamType, Bool, const char *, va_list) {}
char *Config_GetString(const char *d, const char *, ...) { return const_cast<char *>(d); }
Bool Config_GetBool(Bool d, const char *, ...) { return d; }
Bool *Config_GetBoolPtr(Bool d, const char *, ...) { sFalse = d; return &sFalse; }
int32_t Config_GetLong(int32_t d, const char *, ...) { return d; }
int32_t *Config_GetLongPtr(int32_t d, const char *, ...) { sLong = d; return &sLong; }
double Config_GetDouble(double d, const char *, ...) { return d; }
int32_t Config_GetTriState(int32_t d, const char *, ...) { return d; }
char *Config_GetPrefString(const char *d, const char *, ...) { return const_cast<char *>(d); }
Bool Config_GetPrefBool(Bool d, const char *, ...) { return d; }
Bool *Config_GetPrefBoolPtr(Bool d, const char *, ...) { sZero = d; return &sZero; }
int32_t Config_GetPrefLong(int32_t d, const char *, ...) { return d; }
int32_t *Config_GetPrefLongPtr(int32_t d, const char *, ...) { sLong = d; return &sLong; }
void Config_SetString(const char *, const char *, ...) {}
void Config_SetBool(Bool, const char *, ...) {}
void Config_SetLong(int32_t, const char *, ...) {}
void Config_SetPrefString(const char *, const char *, ...) {}
void Config_SetPrefBool(Bool, const char *, ...) {}
void Config_SetPrefLong(int32_t, const char *, ...) {}
void Config_SetFromString(const char *) {}
Bool Config_Load(const char *) { return FALSE; }
Bool Config_Save(const char *) { return FALSE; }
Bool Config_SavePrefs(void) { return FALSE; }
Bool Config_ReloadPrefs(void) { return FALSE; }
void Config_ShowAllHints(void) {}
char *Config_ExpandPath(const char *) { return nullptr; }
char *Config_GetPathName(const char *, const char *, ...) { return nullptr; }
void Config_MarkModified(const char *, ...) {}
Bool Config_NotSet(const char *, ...) { return TRUE; }
int Config_CompareVersion(const char *, const char *) { return 0; }
void Config_Dump(void) {}
void Config_Checkpoint(void *) {}
void Config_Exit(void) {}
void Config_SetHostDefaultsFile(const char *) {}
Dictionary *Config_GetLevel(ConfigLevel) { return nullptr; }
int Config_ServeRequest(Bool, const void *, uint32_t, void *, uint32_t) { return -1; }
