/*
 * HostMouse.h --
 *
 *    The host's mouse device read directly (full-screen VGA, where the X
 *    server delivers no pointer events): the table of mouse types, the
 *    device opened read-only and non-blocking, and the packet decoders
 *    of the PS/2, Intellimouse PS/2, Microsoft and MouseMan serial and
 *    Mouse Systems protocols.  Decoded input goes to a sink, by default
 *    the guest's keyboard controller.
 */
#ifndef DISPLAY_INPUT_HOSTMOUSE_H
#define DISPLAY_INPUT_HOSTMOUSE_H

#include <cstdint>

struct KeyboardDevice;

enum HostMouseType : int32_t {
   HOSTMOUSE_UNKNOWN = -1,
   HOSTMOUSE_AUTODETECT = 0, // bytes are read and dropped
   HOSTMOUSE_PS2 = 1,
   HOSTMOUSE_MOUSEMAN = 2,
   HOSTMOUSE_MICROSOFT = 3,
   HOSTMOUSE_IMPS2 = 4,
   HOSTMOUSE_MOUSESYSTEMS = 5,
};

struct HostMouseTypeName {
   const char *name; // null ends the table
   HostMouseType code;
};
/* The names the configuration and the mouse panel use. */
extern const HostMouseTypeName HostMouseTypes[];

enum { HOSTMOUSE_PACKET_MAX = 5 };

struct HostMouse {
   int32_t type;
   int32_t fd;
   uint8_t packet[HOSTMOUSE_PACKET_MAX];
   int32_t count;
   uint8_t left, middle, right;
};

/* Where decoded input goes: raw PS/2 bytes, or a decoded packet (dx to
 * the right, dy upward). */
struct HostMouseSink {
   void (*bytes)(void *data, const uint8_t *bytes, int count);
   void (*event)(void *data, int32_t dx, int32_t dy, int32_t dz, uint8_t left, uint8_t middle,
                 uint8_t right);
   void *data;
};

/* The type code of a name (compared without regard to case); -1 when
 * unknown. */
int32_t HostMouse_TypeByName(const char *name);
/* Null with the reason appended to the message layer. */
HostMouse *HostMouse_Open(const char *path, const char *typeName);
void HostMouse_Close(HostMouse *mouse);
/* Reads what the device has into the keyboard controller's mouse. */
void HostMouse_Read(HostMouse *mouse, KeyboardDevice *keyboard);
/* The same into any sink. */
void HostMouse_ReadTo(HostMouse *mouse, const HostMouseSink *sink);
/* Decodes bytes already read (the packet state carries over). */
void HostMouse_Decode(HostMouse *mouse, const uint8_t *bytes, int count, const HostMouseSink *sink);

#endif // DISPLAY_INPUT_HOSTMOUSE_H
