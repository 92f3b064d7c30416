/*
 * MksServices.h --
 *
 *    What the core and the devices need of the display and input front
 *    end.  The console stand-in (ConsoleMKS.cpp) provides these until
 *    the display subsystem does.
 */
#ifndef CORE_MKSSERVICES_H
#define CORE_MKSSERVICES_H

#include <cstdint>

#include "core/VM.h"

/* Init-table entries and exits. */
bool XInfo_InitDisplay(void);
bool VT_Init(void);
void VT_Exit(void);
bool XInfo_Init(void);
void XInfo_Exit(void);
bool MKS_Init(void);
void MKS_Exit(void);
bool VGA_Init(void);
void VGA_Exit(void);
bool SVGA_Init(void);
void SVGA_Exit(void);

/* Power-on entries. */
bool XInfo_PowerOn(VM *vm);
bool XKeymap_PowerOn(VM *vm);
bool MKS_PowerOn(VM *vm);
bool VGA_PowerOn(VM *vm);
bool SVGA_PowerOn(VM *vm);

/* Direct calls. */
void MKS_Release(bool release, bool must);
void MKS_GetHostScreenSize(int *width, int *height);
void MKS_SetLeds(uint32_t bits);
bool MKS_IsLastKeyDown(void);
void MKS_Beep(bool on, uint32_t frequency, uint32_t divisor);
/* The user interface follows full screen through this callback. */
void MKS_SetFullScreenCallback(void (*fn)(bool fullScreen, void *data), void *data);

#endif // CORE_MKSSERVICES_H
