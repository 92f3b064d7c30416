/*
 * Log.h --
 *
 *    The log file of ostrel, warnings and panic.  Log, Warning, Panic and
 *    Panic_SetPostMessage are declared in lib/msg/Log.h (the library calls
 *    them); this header adds the program's side.
 *
 *    What the log layer needs from the main program, the monitor loop, the
 *    shared area, the host layer, asynchronous I/O and the loader comes
 *    through LogHooks, which the core installs with Log_SetHooks; every
 *    slot may be null (the layer then does without it).
 */
#ifndef CORE_LOG_H
#define CORE_LOG_H

#include "lib/msg/Common.h"
#include "lib/msg/Log.h"

struct VM;

enum { LOG_LEVEL_MODULES = 102, LOG_FORMAT_SIZE = 1024, LOG_WRITE_MAX = 4096 };

/* Monitor-call handler as the log layer provides it: (data, call block). */
typedef void (*LogMonitorCallFn)(void *data, void *block);

struct LogHooks {
   struct VM *(*currentVM)(void);          // the powered-on machine or null
   void (*requestSuspend)(struct VM *vm);  // MainRequestSuspend
   void (*requestPowerOff)(struct VM *vm); // MainRequestPowerOff
   void (*dumpCore)(struct VM *vm);        // MainDumpCore, does not return
   void (*cleanExit)(void);                // MainCleanExit, does not return
   bool (*registerMonitorCall)(struct VM *vm, int call, LogMonitorCallFn fn, void *data);
   void *(*sharedAlloc)(struct VM *vm, const char *name, uint32_t size); // SharedArea_Alloc
   void (*logUname)(void);                                               // Host_LogUname
   void (*monitorCoreDump)(struct VM *vm);                               // Loader_MonitorCoreDump
   bool (*inAIOSlave)(void);
   void (*aioSlavePanic)(const char *text); // AIO_SlavePanic, does not return
};

void Log_SetHooks(const LogHooks *hooks);

void Log_Write(const char *text);
void Log_Configure(void);
bool Log_Init(void);
bool Log_SwitchFile(bool useConfig, bool initial);
void Log_InitLevels(void);
bool Log_PowerOn(struct VM *vm);
bool Log_PowerOnShared(struct VM *vm);
void Log_SyncLevels(void);

/* The current level array (process array or the shared block). */
uint8_t *Log_GetLevels(void);
/* The current log file's name, or null. */
const char *Log_GetFileName(void);
bool Log_IsEnabled(void);

/* Monitor calls 304, 305, 306, 307 and 354. */
enum {
   LOG_MONCALL_NOOP = 304,
   LOG_MONCALL_ERROR = 305,
   LOG_MONCALL_WARNING = 306,
   LOG_MONCALL_LOG = 307,
   LOG_MONCALL_PANICMSG = 354,
};
void LogMonitorNoop(void *data, void *block);
void LogMonitorError(void *data, void *block);
void LogMonitorWarning(void *data, void *block);
void LogMonitorLog(void *data, void *block);
void PanicMsg(void *data, void *block);

#endif
