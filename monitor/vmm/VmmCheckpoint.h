/*
 * VmmCheckpoint.h --
 *
 *    The monitor's half of a save and a restore.  Action 413 asks for a
 *    checkpoint stage; the monitor answers each with call 326 before the
 *    guest runs again:
 *      stage 2 (prepare)  -> call 326, sub-code 2
 *      stage 3 (save now) -> call 326, sub-code 3, with the eight segment
 *                            descriptors {limit, base, rights} at bytes
 *                            8 + 12 * i of the call block
 *      stage 7 (suspend)  -> call 326, sub-code 7
 *    After a restore (the restored byte 21 of the misc words is 1) the
 *    monitor takes the processor state back from vcpu[0], asks for the
 *    saved descriptors (sub-code 6) and reports the restore done
 *    (sub-code 4).
 */
#ifndef MONITOR_VMM_VMMCHECKPOINT_H
#define MONITOR_VMM_VMMCHECKPOINT_H

#include <cstdint>

#include "monitor/vmm/VmmHost.h"

enum : uint32_t {
   VMMCPT_CALL = 326,
   VMMCPT_ACTION = 413,
   VMMCPT_SUB_PREPARE = 2,
   VMMCPT_SUB_SAVE = 3,
   VMMCPT_SUB_RESTORED = 4,
   VMMCPT_SUB_DESC = 6,
   VMMCPT_SUB_SUSPEND = 7,
   VMMCPT_DESC_WORD = 2,      // first descriptor word of the call block
   VMMCPT_RESTORED_BYTE = 21, // of the misc words
};

/* Registers the action and, after a restore, loads the restored state
 * and posts sub-codes 6 and 4.  False when the action table is full. */
bool VmmCheckpoint_Attach(const VmmHost *host);

#endif // MONITOR_VMM_VMMCHECKPOINT_H
