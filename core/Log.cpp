// Placeholder bodies, replaced by the log layer.
#include <cstdio>
#include <cstdlib>
#include "core/Log.h"
// Stands in for the log interface with calls that drop their messages and hooks, while those that
// return a Bool report success. Only Panic acts: it prints a fixed word and ends the process with
// status 1.
void Log(const char *, ...) {}
void Warning(const char *, ...) {}
void Panic(const char *, ...) { fputs("Panic\n", stderr); exit(1); }
void Panic_SetPostMessage(Bool) {}
void Log_SetHooks(const LogHooks *) {}
void Log_Write(const char *) {}
void Log_Configure(void) {}
Bool Log_Init(void) { return TRUE; }
Bool Log_SwitchFile(Bool, Bool) { return TRUE; }
void Log_InitLevels(void) {}
Bool Log_PowerOn(struct VM *) { return TRUE; }
Bool Log_PowerOnShared(struct VM *) { return TRUE; }
void Log_SyncLevels(void) {}
// Static storage starts zeroed and outlives the call, so each caller shares the same array.
uint8_t *Log_GetLevels(void) { static uint8_t l[LOG_LEVEL_MODULES]; return l; }
const char *Log_GetFileName(void) { return nullptr; }
Bool Log_IsEnabled(void) { return TRUE; }
void LogMonitorNoop(void *, void *) {}
void LogMonitorError(void *, void *) {}
void LogMonitorWarning(void *, void *) {}
void LogMonitorLog(void *, void *) {}
void PanicMsg(void *, void *) {}
