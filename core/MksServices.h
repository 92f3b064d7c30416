/*
 * MksServices.h --
 *
 *    What the core and the devices need of the display and input front
 *    end (display/).
 *
 *    The front end sits above the core and the devices, so they reach its
 *    direct calls through the MksServices table that the machine's wiring
 *    installs, never by name.  Before one is installed the table answers
 *    as a machine without a screen: no host screen, no keyboard lights,
 *    no key down, no tone.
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

/* The guest tools' backdoor commands (pointer, clipboard, options, host
 * screen size and time); the front end registers them at power-on. */
void MKSTools_PowerOn(void);

/* The direct calls above that the core and the devices make. */
struct MksServices {
   void (*release)(bool release, bool must);
   void (*getHostScreenSize)(int *width, int *height);
   void (*setLeds)(uint32_t bits);
   bool (*isLastKeyDown)(void);
   void (*beep)(bool on, uint32_t frequency, uint32_t divisor);
};

/* Installs the table (copied; null: back to the answers without a
 * screen) and returns the one in force. */
void MksServices_Set(const MksServices *services);
const MksServices &Mks(void);

/* The front end's own table, filled with the functions above. */
extern const MksServices MKS_Services;

#endif // CORE_MKSSERVICES_H
