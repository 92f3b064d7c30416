// User and group name caches.
#include "namecache.h"

#include "rdmsg.h"

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

// Translates between user or group names and numeric ids, using the name service or, once gFiles
// is set, the text files themselves. The cached lookups load both lists on first use and take the
// first match in database order, while login_name and login_uid query the source directly on each
// call. The choice of source must be made before the first cached lookup, because a load is not
// repeated.
struct NameId {
   std::string name;
   uint16_t id;
};

struct Caches {
   std::vector<NameId> users, groups;
   bool loaded = false;
};
Caches gNames;
bool gFiles = false; // read the files themselves, not the name service

// Name and id (third field) of every line of a password or group file;
// false when the file cannot be read.
bool
ReadDbFile(const char *path, std::vector<std::pair<std::string, uint32_t>> *out)
{
   FILE *f = fopen(path, "re");
   if (!f)
      return false;
   char line[4096];
   while (fgets(line, sizeof line, f)) {
      char *c1 = strchr(line, ':');
      char *c2 = c1 ? strchr(c1 + 1, ':') : nullptr;
      // Besides comments, this skips the + and - lines that pull in or exclude network entries,
      // which name no local account.
      if (!c1 || !c2 || line[0] == '#' || line[0] == '+' || line[0] == '-')
         continue;
      char *end = nullptr;
      unsigned long id = strtoul(c2 + 1, &end, 10);
      // The third field must be a number closed by a colon: "root:x:0:0:" gives root and 0, while
      // an empty field is skipped.
      if (end == c2 + 1 || *end != ':')
         continue;
      out->emplace_back(std::string(line, (size_t)(c1 - line)), (uint32_t)id);
   }
   fclose(f);
   return true;
}

sigjmp_buf gJump;
volatile sig_atomic_t gArmed = 0;

void
OnAlarm(int)
{
   // Jumping is allowed only while UnderAlarm is still active; afterwards gJump would refer to a
   // frame that has returned.
   if (gArmed)
      siglongjmp(gJump, 1);
}

// Runs fn under an alarm of the given seconds; false when it timed out.
template <typename Fn>
bool
UnderAlarm(unsigned seconds, Fn fn)
{
   struct sigaction sa, old;
   memset(&sa, 0, sizeof sa);
   sa.sa_handler = OnAlarm;
   sigemptyset(&sa.sa_mask);
   sigaction(SIGALRM, &sa, &old);
   bool ok = true;
   // The 1 saves the signal mask. Leaving the handler by a jump would otherwise keep SIGALRM
   // blocked, and the next time-out would not fire.
   if (sigsetjmp(gJump, 1) == 0) {
      gArmed = 1;
      alarm(seconds);
      fn();
   } else {
      ok = false;
   }
   // The timer is stopped before the old handler returns, so that handler does not receive this
   // alarm.
   alarm(0);
   gArmed = 0;
   sigaction(SIGALRM, &old, nullptr);
   return ok;
}

std::string
Decimal(uint32_t id)
{
   return std::to_string(id);
}

} // namespace

void
namecache_clear()
{
   gNames = Caches();
   // Counts as loaded, so entries added afterwards stand alone and no database is read over them.
   gNames.loaded = true;
}

void
namecache_add_user(const char *name, uint32_t uid)
{
   // Cached ids keep their low 16 bits and the lookups cut theirs the same way, so 65541 is stored
   // and found as 5.
   gNames.users.push_back({name, (uint16_t)uid});
}

void
namecache_add_group(const char *name, uint32_t gid)
{
   gNames.groups.push_back({name, (uint16_t)gid});
}

void
namecache_use_files()
{
   gFiles = true;
}

std::string
login_name(uint32_t uid)
{
   if (!gFiles) {
      struct passwd *pw = getpwuid(uid);
      return pw ? pw->pw_name : std::to_string(uid);
   }
   std::vector<std::pair<std::string, uint32_t>> users;
   ReadDbFile("/etc/passwd", &users);
   for (const auto &u : users)
      if (u.second == uid)
         return u.first;
   return std::to_string(uid);
}

long
login_uid(const char *name)
{
   if (!gFiles) {
      struct passwd *pw = getpwnam(name);
      return pw ? (long)pw->pw_uid : -1;
   }
   std::vector<std::pair<std::string, uint32_t>> users;
   ReadDbFile("/etc/passwd", &users);
   for (const auto &u : users)
      if (u.first == name)
         return (long)u.second;
   return -1;
}

void
namecache_load()
{
   if (gNames.loaded)
      return;
   // Set before reading, so a failed load is not retried on every lookup.
   gNames.loaded = true;
   if (gFiles) {
      std::vector<std::pair<std::string, uint32_t>> users, groups;
      if (!ReadDbFile("/etc/passwd", &users))
         rd_msg(213);
      if (!ReadDbFile("/etc/group", &groups))
         rd_msg(214);
      for (const auto &u : users)
         gNames.users.push_back({u.first, (uint16_t)u.second});
      for (const auto &g : groups)
         gNames.groups.push_back({g.first, (uint16_t)g.second});
      return;
   }
   setpwent();
   bool ok = true;
   for (;;) {
      struct passwd *pw = nullptr;
      // Each entry gets its own 3 seconds, so a long but responsive database is not cut off. After
      // a time-out the partial list is dropped and ids show as numbers.
      if (!UnderAlarm(3, [&] { pw = getpwent(); })) {
         ok = false;
         break;
      }
      if (!pw)
         break;
      gNames.users.push_back({pw->pw_name, (uint16_t)pw->pw_uid});
   }
   endpwent();
   if (!ok) {
      rd_msg(213);
      gNames.users.clear();
   }
   // Collected aside and copied only on success. Here one 10-second alarm covers the whole list.
   std::vector<NameId> groups;
   ok = UnderAlarm(10, [&] {
      setgrent();
      while (struct group *gr = getgrent())
         groups.push_back({gr->gr_name, (uint16_t)gr->gr_gid});
   });
   endgrent();
   if (ok) {
      gNames.groups = groups;
   } else {
      rd_msg(214);
      gNames.groups.clear();
   }
}

std::string
user_name(uint32_t uid)
{
   namecache_load();
   for (const NameId &n : gNames.users)
      if (n.id == (uint16_t)uid)
         return n.name;
   return Decimal(uid);
}

std::string
group_name(uint32_t gid)
{
   namecache_load();
   for (const NameId &n : gNames.groups)
      if (n.id == (uint16_t)gid)
         return n.name;
   return Decimal(gid);
}

long
user_id(const char *name)
{
   namecache_load();
   for (const NameId &n : gNames.users)
      if (n.name == name)
         return n.id;
   return -1;
}

long
group_id(const char *name)
{
   namecache_load();
   for (const NameId &n : gNames.groups)
      if (n.name == name)
         return n.id;
   return -1;
}
