/*
 * TestEnv.h --
 *
 *    A scratch directory per test and a private HOME, so that the store
 *    never reads or writes the real user's files.
 */
#ifndef TESTS_MSG_TESTENV_H
#define TESTS_MSG_TESTENV_H

#include <string>

class ScratchDir {
public:
   ScratchDir();
   ~ScratchDir();
   const std::string &
   Path() const
   {
      return path_;
   }
   std::string
   File(const std::string &name) const
   {
      return path_ + "/" + name;
   }
   void Write(const std::string &name, const std::string &text) const;
   std::string Read(const std::string &name) const;

private:
   std::string path_;
};

/* Points HOME at a fresh directory and resets the configuration store. */
class IsolatedStore {
public:
   IsolatedStore();
   ~IsolatedStore();
   ScratchDir dir;
   std::string home;
};

std::string ReadFile(const std::string &path);

#endif
