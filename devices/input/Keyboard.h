/*
 * Keyboard.h --
 *
 *    The keyboard controller with the keyboard and PS/2 mouse behind it:
 *    ports 0x60 (data) and 0x64 (status and command), line 1 for the
 *    keyboard and line 12 for the mouse.  The front end hands key and
 *    pointer input in with Keyboard_KeyEvent, _MouseEvent and
 *    _MouseBytes; the controller queues the byte streams a real keyboard
 *    and mouse would send and offers them one byte at a time.
 */
#ifndef DEVICES_INPUT_KEYBOARD_H
#define DEVICES_INPUT_KEYBOARD_H

#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"
#include "lib/msg/Common.h"

typedef uint16_t Scancode;

enum {
   KBD_QUEUE_SIZE = 4096,
   KBD_RAM_SIZE = 32,
   KBD_KEYSTATE_BITS = 512,
   KBD_KEYSTATE_WORDS = 16,
   KBD_IRQ = 1,
   MOUSE_IRQ = 12,
};

/* status bits */
enum {
   KBD_STAT_OBF = 0x01,
   KBD_STAT_SYS = 0x04,
   KBD_STAT_CMD = 0x08,
   KBD_STAT_UNLOCKED = 0x10,
   KBD_STAT_MOUSE = 0x20,
};
/* command byte bits */
enum {
   KBD_MODE_KBD_INT = 0x01,
   KBD_MODE_MOUSE_INT = 0x02,
   KBD_MODE_DISABLE_KBD = 0x10,
   KBD_MODE_DISABLE_MOUSE = 0x20,
   KBD_MODE_TRANSLATE = 0x40,
};

struct KbdQueue {
   uint32_t readPos, writePos, count;
   uint8_t data[KBD_QUEUE_SIZE];
   const char *name;
};

struct KbdKeyState {
   uint32_t bits;
   uint32_t words;
   uint32_t vector[KBD_KEYSTATE_WORDS];
};

struct KeyboardDevice {
   Device hdr;
   VM *vm;
   uint8_t status;
   uint8_t data;
   uint8_t controllerCmdPending, controllerCmd;
   uint8_t keyboardCmdPending, keyboardCmd;
   uint8_t mouseWritePending;
   uint8_t mouseCmdPending, mouseCmd;
   uint8_t hasPassword;
   uint8_t ram[KBD_RAM_SIZE];
   KbdQueue controllerQueue;
   uint8_t keyboardEnabled;
   uint8_t keyboardIrq;
   uint8_t leds;
   uint8_t typematic;
   KbdKeyState *keyState;
   uint8_t numLock;
   KbdQueue keyboardQueue;
   uint8_t keyboardDelay;
   uint64_t keyboardDelayEnd;
   Scancode lastKey;
   uint64_t lastKeyTime;
   uint8_t repeating;
   int32_t *typematicMinDelay;
   int32_t *keyboardWait;
   uint8_t mouseEnabled;
   uint8_t mouseIrq;
   uint8_t mouseScaling;
   uint8_t mouseResolution;
   uint8_t mouseSampleRate;
   KbdQueue mouseQueue;
   uint8_t mouseDelay;
   uint64_t mouseDelayEnd;
   uint8_t mouseButtons;
   int32_t mouseWait;
   bool *smallMoves;
   /* Bytes of the mouse queue written with controller command 0xD3 and not yet
    * read: the controller offers them even while the mouse is disabled. */
   uint32_t mouseForced;
};
typedef KeyboardDevice KeyboardController;

bool Keyboard_PowerOn(VM *vm);
void Keyboard_KeyEvent(KeyboardController *k, Scancode code, uint8_t down);
void Keyboard_MouseEvent(KeyboardController *k, int32_t dx, int32_t dy, int32_t ignored,
                         uint8_t left, uint8_t middle, uint8_t right);
void Keyboard_MouseBytes(KeyboardController *k, const uint8_t *bytes, int n);
bool Keyboard_Checkpoint(CheckpointState *cs, Device *dev);

/* Host services the controller uses; tests install their own. */
struct KeyboardHostOps {
   void (*setLeds)(uint32_t bits);
   bool (*isLastKeyDown)(void);
   uint64_t (*monotonicUs)(void);
};
void Keyboard_SetHostOps(const KeyboardHostOps *ops); // null: the defaults

/* Between the controller and its input half (KeyboardInput.cpp). */
bool KbdQueuePut(KbdQueue *q, uint8_t b);
bool KbdQueuePutN(KbdQueue *q, const uint8_t *b, uint32_t n);
uint8_t KbdQueueGet(KbdQueue *q);
void KbdQueueClear(KbdQueue *q);
void KeyboardUpdateOutput(KeyboardController *k, bool expire);
uint64_t KeyboardMonotonicUs(void);
bool KeyboardHostKeyDown(void);
/* The bytes of a code in the current scan code set; answers the count. */
int KeyboardConvert(const KeyboardController *k, Scancode code, bool down, uint8_t *out);
void KeyboardTypematicPoll(void *data);

#endif // DEVICES_INPUT_KEYBOARD_H
