/*
 * HostMouse.cpp --
 *
 *    The host mouse reader: opening the device and decoding its packets
 *    into the guest's PS/2 mouse.
 */
#include "display/input/HostMouse.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devices/input/Keyboard.h"
#include "lib/msg/Msg.h"

// Bytes are pulled from a non-blocking descriptor in chunks and fed one at a time to a decoder
// chosen by the mouse's type, which passes input on to a sink of two callbacks. HostMouse_Read
// builds the sink for the keyboard controller and hands over to HostMouse_ReadTo, which drains the
// descriptor through HostMouse_Decode. The packet buffer, byte count and button state live in the
// HostMouse, so a packet split between two reads is completed by the later one. HostMouse_Open has
// to succeed first, and its result is released by HostMouse_Close.
const HostMouseTypeName HostMouseTypes[] = {
   {"autodetect", HOSTMOUSE_AUTODETECT},
   {"PS/2", HOSTMOUSE_PS2},
   {"ps2", HOSTMOUSE_PS2},
   {"MouseMan serial", HOSTMOUSE_MOUSEMAN},
   {"mouseman", HOSTMOUSE_MOUSEMAN},
   {"Microsoft serial", HOSTMOUSE_MICROSOFT},
   {"microsoft", HOSTMOUSE_MICROSOFT},
   {"mss", HOSTMOUSE_MICROSOFT},
   {"Intellimouse PS/2", HOSTMOUSE_IMPS2},
   {"imps2", HOSTMOUSE_IMPS2},
   {"imps/2", HOSTMOUSE_IMPS2},
   {"intellimouseps2", HOSTMOUSE_IMPS2},
   {"intellimouseps/2", HOSTMOUSE_IMPS2},
   {"Mouse Systems", HOSTMOUSE_MOUSESYSTEMS},
   {"mousesystems", HOSTMOUSE_MOUSESYSTEMS},
   {nullptr, HOSTMOUSE_UNKNOWN},
};

namespace {

enum : uint8_t {
   IMPS2_SYNC = 0x08,  // set in the first byte of every packet
   SERIAL_SYNC = 0x40, // set in the first byte, clear in the others
   SERIAL_LEFT = 0x20,
   SERIAL_RIGHT = 0x10,
   SERIAL_DX_HIGH = 0x03,
   SERIAL_DY_HIGH = 0x0C,
   SERIAL_LOW_BITS = 0x3F,
   MOUSEMAN_MIDDLE = 0x20, // in the optional fourth byte
   MSYS_SYNC_MASK = 0xF8,
   MSYS_SYNC = 0x80,
   MSYS_LEFT = 0x04, // buttons active low
   MSYS_MIDDLE = 0x02,
   MSYS_RIGHT = 0x01,
};

enum { READ_CHUNK = 512, IMPS2_PACKET = 4, SERIAL_PACKET = 3, MSYS_PACKET = 5 };


void
HostMouseKeyboardBytes(void *data, const uint8_t *bytes, int count)
{
   Keyboard_MouseBytes(static_cast<KeyboardDevice *>(data), bytes, count);
}


void
HostMouseKeyboardEvent(void *data, int32_t dx, int32_t dy, int32_t dz, uint8_t left, uint8_t middle,
                       uint8_t right)
{
   Keyboard_MouseEvent(static_cast<KeyboardDevice *>(data), dx, dy, dz, left, middle, right);
}


void
HostMouseSend(HostMouse *m, const HostMouseSink *sink, int32_t dx, int32_t dy)
{
   sink->event(sink->data, dx, dy, 0, m->left, m->middle, m->right);
}


void
HostMouseIMPS2(HostMouse *m, uint8_t b, const HostMouseSink *sink)
{
   bool sync = (b & IMPS2_SYNC) != 0;
   // Bit 3 may also be set in a movement or wheel byte, so it is demanded only of the first byte.
   // A byte without it at count 0 is dropped, which helps skip the tail of a packet joined in the
   // middle.
   if ((sync && m->count <= 3) || (!sync && m->count >= 1 && m->count <= 3)) {
      m->packet[m->count++] = b;
   }
   if (m->count == IMPS2_PACKET) {
      // The guest's mouse is a plain PS/2 one: the wheel byte stays here.
      sink->bytes(sink->data, m->packet, 3);
      m->count = 0;
   }
}


void
HostMouseSerial(HostMouse *m, uint8_t b, const HostMouseSink *sink)
{
   if ((b & SERIAL_SYNC) != 0) {
      // The count stays at 3 after a full packet so that a MouseMan's optional fourth byte can
      // still be recognised; the next sync byte then starts over.
      if (m->count == SERIAL_PACKET) {
         m->count = 0;
      }
      if (m->count == 0) {
         m->packet[m->count++] = b;
      }
      return;
   }
   switch (m->count) {
   case 1:
      m->packet[m->count++] = b;
      break;
   case 2: {
      m->packet[m->count++] = b;
      const uint8_t *p = m->packet;
      m->left = (p[0] & SERIAL_LEFT) != 0;
      m->right = (p[0] & SERIAL_RIGHT) != 0;
      // The first byte carries the top two bits of each movement. For 0x43 0x3F 0x05, dx is 0xC0 |
      // 0x3F = 0xFF, which the int8_t cast turns into -1, and dy is 5, negated to -5 because the
      // sink counts upward. Negating after widening lets -128 become 128.
      int32_t dx = (int8_t)(((p[0] & SERIAL_DX_HIGH) << 6) | (p[1] & SERIAL_LOW_BITS));
      int32_t dy = -(int32_t)(int8_t)(((p[0] & SERIAL_DY_HIGH) << 4) | (p[2] & SERIAL_LOW_BITS));
      HostMouseSend(m, sink, dx, dy);
      break;
   }
   case 3:
      if (m->type == HOSTMOUSE_MOUSEMAN) {
         // The fourth byte brings no motion, so the event has none. The button state is kept for
         // later three-byte packets until another fourth byte replaces it.
         m->middle = (b & MOUSEMAN_MIDDLE) != 0;
         HostMouseSend(m, sink, 0, 0);
         m->count = 0;
      }
      break;
   default:
      break;
   }
}


void
HostMouseSystems(HostMouse *m, uint8_t b, const HostMouseSink *sink)
{
   if ((b & MSYS_SYNC_MASK) == MSYS_SYNC) {
      if (m->count == MSYS_PACKET) {
         m->count = 0;
      }
      if (m->count == 0) {
         m->packet[m->count++] = b;
      }
      return;
   }
   if (m->count >= 1 && m->count <= 3) {
      m->packet[m->count++] = b;
   } else if (m->count == 4) {
      m->packet[m->count++] = b;
      const uint8_t *p = m->packet;
      m->left = (p[0] & MSYS_LEFT) == 0;
      m->middle = (p[0] & MSYS_MIDDLE) == 0;
      m->right = (p[0] & MSYS_RIGHT) == 0;
      // Two movement samples come in one packet and are added as int, so the sum can't wrap at 8
      // bits: 0x83 0x05 0xFE 0x03 0x01 gives dx 5 + 3 = 8 and dy -2 + 1 = -1, with the left button
      // down.
      HostMouseSend(m, sink, (int8_t)p[1] + (int8_t)p[3], (int8_t)p[2] + (int8_t)p[4]);
   }
}

} // namespace


int32_t
HostMouse_TypeByName(const char *name)
{
   // A null name skips the loop and counts as unknown.
   for (const HostMouseTypeName *t = HostMouseTypes; name != nullptr && t->name != nullptr; t++) {
      if (strcasecmp(t->name, name) == 0) {
         return t->code;
      }
   }
   return HOSTMOUSE_UNKNOWN;
}


HostMouse *
HostMouse_Open(const char *path, const char *typeName)
{
   HostMouse *m = static_cast<HostMouse *>(calloc(1, sizeof *m));
   if (m == nullptr) {
      Msg_Append("msg.mouse.noMem", "Cannot allocate memory for host mouse device.\n");
      return nullptr;
   }
   // calloc leaves 0 here, a valid descriptor, which HostMouse_Close would close on the
   // unsupported-type path.
   m->fd = -1;
   m->type = HostMouse_TypeByName(typeName);
   if (m->type == HOSTMOUSE_UNKNOWN) {
      Msg_Append("msg.mouse.unsupported", "Unsupported host mouse type \"%s\".\n",
                 typeName != nullptr ? typeName : "");
      HostMouse_Close(m);
      return nullptr;
   }
   m->fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
   // Saved at once, since a later library call may change errno before strerror gets it.
   int err = errno;
   if (m->fd < 0) {
      Msg_Append("msg.mouse.badDevice", "Cannot open host mouse device \"%s\": %s\n", path,
                 strerror(err));
      HostMouse_Close(m);
      return nullptr;
   }
   return m;
}


void
HostMouse_Close(HostMouse *m)
{
   if (m == nullptr) {
      return;
   }
   if (m->fd >= 0) {
      close(m->fd);
   }
   free(m);
}


void
HostMouse_Decode(HostMouse *m, const uint8_t *bytes, int count, const HostMouseSink *sink)
{
   for (int i = 0; i < count; i++) {
      switch (m->type) {
      case HOSTMOUSE_PS2:
         sink->bytes(sink->data, bytes + i, 1);
         break;
      case HOSTMOUSE_IMPS2:
         HostMouseIMPS2(m, bytes[i], sink);
         break;
      case HOSTMOUSE_MICROSOFT:
      case HOSTMOUSE_MOUSEMAN:
         HostMouseSerial(m, bytes[i], sink);
         break;
      case HOSTMOUSE_MOUSESYSTEMS:
         HostMouseSystems(m, bytes[i], sink);
         break;
      default:
         break;
      }
   }
}


void
HostMouse_ReadTo(HostMouse *m, const HostMouseSink *sink)
{
   uint8_t buf[READ_CHUNK];
   if (m == nullptr || m->fd < 0) {
      return;
   }
   // Reading until nothing is left relies on O_NONBLOCK from HostMouse_Open; on a blocking
   // descriptor the last read would hold up the caller.
   for (;;) {
      ssize_t n = read(m->fd, buf, sizeof buf);
      if (n <= 0) {
         return; // nothing more now, or an error: this poll is over
      }
      HostMouse_Decode(m, buf, (int)n, sink);
   }
}


void
HostMouse_Read(HostMouse *m, KeyboardDevice *keyboard)
{
   if (keyboard == nullptr) {
      return;
   }
   HostMouseSink sink = {HostMouseKeyboardBytes, HostMouseKeyboardEvent, keyboard};
   HostMouse_ReadTo(m, &sink);
}
