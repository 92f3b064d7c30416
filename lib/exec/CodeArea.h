// CodeArea.h --
//
//    Memory for host code made at run time (the guest processor's translated blocks),
//    mapped twice from one anonymous file: once readable and writable, where the code
//    is written, and once readable and executable, where it runs. No page of the
//    process is writable and executable at once.
#pragma once
#include <cstdint>

class CodeArea {
public:
   CodeArea() = default;
   ~CodeArea();
   CodeArea(const CodeArea &) = delete;
   CodeArea &operator=(const CodeArea &) = delete;

   // Maps `size` bytes (a multiple of the page size); false when the host refuses
   // either mapping (the area stays empty). A mapped area is unmapped first.
   bool Map(uint32_t size);
   void Unmap();

   uint8_t *
   Writable() const
   {
      return rw_;
   }
   uint8_t *
   Executable() const
   {
      return rx_;
   }
   uint32_t
   Size() const
   {
      return size_;
   }

private:
   uint8_t *rw_ = nullptr;
   uint8_t *rx_ = nullptr;
   uint32_t size_ = 0;
};
