/*
 * Backdoor.h --
 *
 *    The private port through which software in the guest asks the host
 *    for services: magic in EAX, command number in the low 16 bits of ECX,
 *    arguments in the other registers, result in EAX.
 */
#ifndef CORE_BACKDOOR_H
#define CORE_BACKDOOR_H

#include <cstdint>

#include "core/VM.h"

enum {
   BACKDOOR_PORT = 0x4B58,
   BACKDOOR_MAGIC = 0x4B595868u,
   BACKDOOR_COMMANDS = 32,
   BACKDOOR_VERSION = 6,
   BACKDOOR_PATH_MAX = 2048,
};

/* Registers of the guest frame, as the shared area holds them. */
enum BackdoorReg { BD_EAX = 0, BD_ECX, BD_EDX, BD_EBX, BD_ESP, BD_EBP, BD_ESI, BD_EDI };

enum BackdoorCommand {
   BDOOR_CMD_GETMHZ = 1,
   BDOOR_CMD_APM = 2,
   BDOOR_CMD_GETDISKGEO = 3,
   BDOOR_CMD_GETPTRLOCATION = 4,
   BDOOR_CMD_SETPTRLOCATION = 5,
   BDOOR_CMD_GETSELLENGTH = 6,
   BDOOR_CMD_GETNEXTPIECE = 7,
   BDOOR_CMD_SETSELLENGTH = 8,
   BDOOR_CMD_SETNEXTPIECE = 9,
   BDOOR_CMD_GETVERSION = 10,
   BDOOR_CMD_GETDEVICELISTELEMENT = 11,
   BDOOR_CMD_TOGGLEDEVICE = 12,
   BDOOR_CMD_GETGUIOPTIONS = 13,
   BDOOR_CMD_SETGUIOPTIONS = 14,
   BDOOR_CMD_GETSCREENSIZE = 15,
   BDOOR_CMD_GETSVGANVRAM = 16,
   BDOOR_CMD_SETSVGANVRAM = 17,
   BDOOR_CMD_HOSTFILE = 21,
   BDOOR_CMD_OS2CURSOR = 22,
   BDOOR_CMD_GETTIME = 23,
   BDOOR_CMD_TIMERSYNC = 24,
   BDOOR_CMD_SCSIBOOTTABLE = 28,
   BDOOR_CMD_MESSAGE = 30,
};

/* Gets its data and the guest frame (EAX..EDI), may change the frame,
 * answers the guest's EAX. */
typedef uint32_t (*BackdoorHandler)(void *data, uint32_t *frame);

/* Configuration key naming the one host directory whose files the guest
 * may read through command 21; unset: no file may be read. */
#define BACKDOOR_HOSTFILE_DIR_KEY "backdoor.hostFileDir"

/* Registers the port and commands 10 and 21 (called by the chipset). */
bool Backdoor_Init(VM *vm);
void Backdoor_RegisterCommand(int number, BackdoorHandler handler, void *data);
uint32_t BackdoorDispatch(uint32_t number, uint32_t *frame);

/* The port handler itself. */
void BackdoorPortHandler(void *data, uint16_t port, uint32_t size, uint32_t flags, uint32_t *value);

/* Closes a host file left open and returns the reader to idle. */
void Backdoor_ResetHostFile(void);

#endif // CORE_BACKDOOR_H
