/*
 * DiskTestEnv.h --
 *
 *    Shared fixtures of the disk tests: a scratch directory that is also
 *    HOME, an isolated configuration store, message hooks that record
 *    what the library shows and answer its questions from a script, and an
 *    in-memory disk that serves as a parent.
 */
#ifndef TESTS_DISK_DISKTESTENV_H
#define TESTS_DISK_DISKTESTENV_H

#include <deque>
#include <string>
#include <vector>

#include "lib/disk/Disk.h"

struct ShownMessage {
   std::string kind; // "post", "question", "hint"
   std::string key;  // empty for questions
   std::string text;
   std::vector<std::string> buttons;
};

class DiskTestEnv {
public:
   DiskTestEnv();
   ~DiskTestEnv();
   std::string
   File(const std::string &name) const
   {
      return dir_ + "/" + name;
   }
   const std::string &
   Dir() const
   {
      return dir_;
   }

   /* Answers for the next questions, by button index; 0 when none is left. */
   void
   Answer(int index)
   {
      answers.push_back(index);
   }
   /* Whether a shown message's text or key contains the word. */
   bool Shown(const std::string &word) const;
   std::string Pending() const;

   static std::deque<int> answers;
   static int hintAnswer;
   static std::vector<ShownMessage> shown;

private:
   std::string dir_;
};

/* A disk in memory, for a redo log's parent whose reads a test observes. */
struct MemDisk {
   Disk *disk = nullptr;
   std::vector<uint8_t> data;
   int reads = 0;
   std::vector<std::pair<uint32_t, uint32_t>> readRanges;
   bool failReads = false;
   bool closed = false;
};

/* A new in-memory disk of n sectors with a recognisable pattern. */
Disk *MemDisk_New(MemDisk *md, const char *name, uint32_t numSectors, uint32_t generation);

/* Deterministic sector contents for models. */
void FillPattern(uint8_t *buf, uint32_t sector, uint32_t count, uint32_t seed);

uint32_t ReadWord(const std::string &path, uint64_t offset);
void WriteWord(const std::string &path, uint64_t offset, uint32_t value);
uint64_t FileSize(const std::string &path);

#endif
