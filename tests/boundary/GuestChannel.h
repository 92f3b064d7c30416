/*
 * GuestChannel.h --
 *
 *    The guest's side of the message channel: each request is one IN on
 *    the backdoor port with command 30, forwarded by the scripted monitor.
 */
#ifndef TESTS_BOUNDARY_GUESTCHANNEL_H
#define TESTS_BOUNDARY_GUESTCHANNEL_H

#include <string>

#include "FakeMonitor.h"
#include "core/boundary/Backdoor.h"
#include "core/boundary/GuestMsg.h"

class GuestChannel {
public:
   GuestChannel(FakeMonitor &m, VM *vm) : m_(m), vm_(vm) {}

   /* One request; answers the status from the high half of ECX. */
   uint32_t
   Request(uint32_t type, uint32_t ebx)
   {
      last = m_.Backdoor(vm_, {BACKDOOR_MAGIC, (type << 16) | BDOOR_CMD_MESSAGE,
                               ((uint32_t)channel << 16) | BACKDOOR_PORT, ebx});
      return last.ecx >> 16;
   }

   bool
   Open(uint32_t magic)
   {
      if (Request(GUESTMSG_OPEN, magic) != GUESTMSG_SUCCESS) {
         return false;
      }
      channel = (uint16_t)(last.edx >> 16);
      return true;
   }

   /* Size, then the bytes four at a time; answers the last status. */
   uint32_t
   Send(const std::string &msg)
   {
      uint32_t st = Request(GUESTMSG_SEND_SIZE, (uint32_t)msg.size());
      for (size_t off = 0; st == GUESTMSG_SUCCESS && off < msg.size(); off += 4) {
         uint32_t word = 0;
         for (size_t i = 0; i < 4 && off + i < msg.size(); i++) {
            word |= (uint32_t)(uint8_t)msg[off + i] << (8 * i);
         }
         st = Request(GUESTMSG_SEND_PAYLOAD, word);
      }
      return st;
   }

   /* Fetches a waiting reply; false when none is posted. */
   bool
   Receive(std::string *out)
   {
      if (Request(GUESTMSG_RECV_SIZE, 0) != GUESTMSG_DORECV) {
         return false;
      }
      uint32_t size = last.ebx;
      out->clear();
      while (out->size() < size) {
         if (Request(GUESTMSG_RECV_PAYLOAD, 1) != GUESTMSG_SUCCESS) {
            return false;
         }
         for (int i = 0; i < 4 && out->size() < size; i++) {
            out->push_back((char)(last.ebx >> (8 * i)));
         }
      }
      return Request(GUESTMSG_RECV_STATUS, 1) == GUESTMSG_SUCCESS;
   }

   uint32_t
   Close()
   {
      return Request(GUESTMSG_CLOSE, 0);
   }

   uint16_t channel = 0;
   FakeMonitor::Regs last = {};

private:
   FakeMonitor &m_;
   VM *vm_;
};

#endif
