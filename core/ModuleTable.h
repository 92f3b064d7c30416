/*
 * ModuleTable.h --
 *
 *    The two module tables that bring every component up and down: the
 *    init table run once at start and the power-on table run at every
 *    power-on.  Every init and power-on function answers true on success.
 *
 *    The runners take the table as a parameter so that tests can run
 *    substituted tables; the program's own tables are ModuleTable_InitTable
 *    and ModuleTable_PowerOnTable.
 */
#ifndef CORE_MODULETABLE_H
#define CORE_MODULETABLE_H

#include <cstddef>

#include "core/VM.h"

typedef bool (*ModuleInitFunc)(void);
typedef void (*ModuleExitFunc)(void);
typedef bool (*ModulePowerOnFunc)(VM *vm);

struct ModuleInitEntry {
   ModuleInitFunc init;    // null: skipped, counts as success
   ModuleExitFunc exit;    // may be null
};

struct ModulePowerOnEntry {
   ModulePowerOnFunc powerOn;   // null: skipped, counts as success
};

struct ModuleInitTable {
   const ModuleInitEntry *entries;
   size_t count;
};

struct ModulePowerOnTable {
   const ModulePowerOnEntry *entries;
   size_t count;
};

extern const ModuleInitTable ModuleTable_InitTable;        // 19 entries
extern const ModulePowerOnTable ModuleTable_PowerOnTable;  // 55 entries

/* Runners over a given table. */
bool ModuleTable_RunInit(const ModuleInitTable *table);
void ModuleTable_RunExit(const ModuleInitTable *table);
bool ModuleTable_RunPowerOn(const ModulePowerOnTable *table, VM *vm);

/* The same over the program's tables. */
bool ModuleTable_Init(void);
void ModuleTable_Exit(void);
bool ModuleTable_PowerOn(VM *vm);

#endif // CORE_MODULETABLE_H
