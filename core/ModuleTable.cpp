/*
 * ModuleTable.cpp --
 *
 *    The runners of the init and power-on tables.  The program's own
 *    tables belong to the machine's wiring above the core and the
 *    devices (machine/Machine.cpp), which hands them over before the
 *    program starts.
 */
#include "core/ModuleTable.h"

#include "core/log/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Runs tables of function pointers front to back to bring modules up, and back to front to take
// them down. Initialization and power-on both stop at the first entry that answers false, but only
// initialization undoes the entries before it. The two pointers here are borrowed, not copied, so
// the tables must outlive their use; until they are set, the wrappers at the end answer false or
// do nothing.
const ModuleInitTable *programInit;
const ModulePowerOnTable *programPowerOn;

} // namespace


void
ModuleTable_SetProgramTables(const ModuleInitTable *init, const ModulePowerOnTable *powerOn)
{
   programInit = init;
   programPowerOn = powerOn;
}


bool
ModuleTable_RunInit(const ModuleInitTable *table)
{
   for (size_t i = 0; i < table->count; i++) {
      const ModuleInitEntry &e = table->entries[i];
      if (e.init == nullptr || e.init()) {
         if (Msg_Present()) {
            Msg_Post(MSG_INFO, "msg.moduletable.initok", "Module %d initialization succeeded.\n",
                     (int)i);
         }
         continue;
      }
      if (Msg_Present()) {
         Msg_Post(MSG_ERROR, "msg.moduletable.nomsg", "Module %d initialization failed.\n", (int)i);
      }
      // The test decrements j before the body runs, so the failed entry's own exit is not called:
      // a failure at i = 2 runs the exits of 1 and then 0, and a failure at 0 runs none.
      for (size_t j = i; j-- > 0;) {
         if (table->entries[j].exit != nullptr) {
            table->entries[j].exit();
         }
      }
      return false;
   }
   return true;
}


void
ModuleTable_RunExit(const ModuleInitTable *table)
{
   for (size_t j = table->count; j-- > 0;) {
      if (table->entries[j].exit != nullptr) {
         table->entries[j].exit();
      }
   }
}


bool
ModuleTable_RunPowerOn(const ModulePowerOnTable *table, VM *vm)
{
   for (size_t i = 0; i < table->count; i++) {
      const ModulePowerOnEntry &e = table->entries[i];
      if (e.powerOn == nullptr || e.powerOn(vm)) {
         if (Msg_Present()) {
            Msg_Post(MSG_INFO, "msg.moduletable.powerOnOkay", "Module %d power on succeeded.\n",
                     (int)i);
         }
         continue;
      }
      if (Msg_Present()) {
         Msg_Post(MSG_ERROR, "msg.moduletable.powerOnFailed", "Module %d power on failed.\n",
                  (int)i);
      } else {
         Log("Poweron failed at module %d\n", (int)i);
      }
      // Entries before the failed one stay powered on, as this table has no undo function to call;
      // cleaning up is left to the caller.
      return false;
   }
   return true;
}


bool
ModuleTable_Init(void)
{
   return programInit != nullptr && ModuleTable_RunInit(programInit);
}


void
ModuleTable_Exit(void)
{
   if (programInit != nullptr) {
      ModuleTable_RunExit(programInit);
   }
}


bool
ModuleTable_PowerOn(VM *vm)
{
   return programPowerOn != nullptr && ModuleTable_RunPowerOn(programPowerOn, vm);
}
