/*
 * DeviceBackdoor.h --
 *
 *    The guest's view of removable devices through backdoor commands 11
 *    (device table entry, four bytes at a time) and 12 (connect or
 *    disconnect), and the "devices" checkpoint group.
 */
#ifndef CORE_DEVICEBACKDOOR_H
#define CORE_DEVICEBACKDOOR_H

#include <cstdint>

#include "core/VM.h"

/* Backdoor handlers; frame is the guest register frame (BackdoorReg order). */
uint32_t DeviceBackdoorInfo(void *data, uint32_t *frame);
uint32_t DeviceBackdoorConnect(void *data, uint32_t *frame);
uint32_t DeviceUpdateCall(void *data, uint32_t *callBlock);
bool DeviceCheckpoint(CheckpointState *cs, void *data);

/* Empties the guest table and forgets a restored "devices" group (tests). */
void Device_ResetGuestTable(void);

#endif // CORE_DEVICEBACKDOOR_H
