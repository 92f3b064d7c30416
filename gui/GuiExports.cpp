/*
 * GuiExports.cpp --
 *
 *    The user interface's table of the services the core and the devices
 *    call; the machine's wiring installs it.
 */
#include "core/GuiServices.h"

const GuiServices GX_Services = {
   GX_SetArgs,
   GX_ChooseConfig,
   GX_PowerOnAtStartup,
   GX_WaitForPowerOn,
   GX_ExitAtPowerOff,
   GX_ConfirmSaveAtPowerOff,
   GX_GetConfigPath,
   GX_GetConfigName,
   GX_GetConfigDir,
   GX_SetConfigModified,
   GX_SaveConfigAs,
   GX_UpdateSuspendedMRU,
   GX_AddConfigurableDevice,
   GX_SetDeviceConnected,
   GX_UpdateControls,
   GX_ShowHelp,
   GX_WaitWhileSleeping,
   GX_SetStatusText,
   GX_SetBusyCursor,
   GX_NoticeSignal,
   Led_Create,
   Led_Activity,
   Led_SetConnected,
   Led_GetState,
};
