// User and group name caches.
#include "namecache.h"

#include "rdmsg.h"

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

struct NameId {
    std::string name;
    uint16_t id;
};

struct Caches {
    std::vector<NameId> users, groups;
    bool loaded = false;
};
Caches gNames;

sigjmp_buf gJump;
volatile sig_atomic_t gArmed = 0;

void OnAlarm(int)
{
    if (gArmed)
        siglongjmp(gJump, 1);
}

// Runs fn under an alarm of the given seconds; false when it timed out.
template <typename Fn>
bool UnderAlarm(unsigned seconds, Fn fn)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnAlarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    bool ok = true;
    if (sigsetjmp(gJump, 1) == 0) {
        gArmed = 1;
        alarm(seconds);
        fn();
    } else {
        ok = false;
    }
    alarm(0);
    gArmed = 0;
    sigaction(SIGALRM, &old, nullptr);
    return ok;
}

std::string Decimal(uint32_t id)
{
    return std::to_string(id);
}

} // namespace

void namecache_clear()
{
    gNames = Caches();
    gNames.loaded = true;
}

void namecache_add_user(const char *name, uint32_t uid)
{
    gNames.users.push_back({name, (uint16_t)uid});
}

void namecache_add_group(const char *name, uint32_t gid)
{
    gNames.groups.push_back({name, (uint16_t)gid});
}

void namecache_load()
{
    if (gNames.loaded)
        return;
    gNames.loaded = true;
    setpwent();
    bool ok = true;
    for (;;) {
        struct passwd *pw = nullptr;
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

std::string user_name(uint32_t uid)
{
    namecache_load();
    for (const NameId &n : gNames.users)
        if (n.id == (uint16_t)uid)
            return n.name;
    return Decimal(uid);
}

std::string group_name(uint32_t gid)
{
    namecache_load();
    for (const NameId &n : gNames.groups)
        if (n.id == (uint16_t)gid)
            return n.name;
    return Decimal(gid);
}

long user_id(const char *name)
{
    namecache_load();
    for (const NameId &n : gNames.users)
        if (n.name == name)
            return n.id;
    return -1;
}

long group_id(const char *name)
{
    namecache_load();
    for (const NameId &n : gNames.groups)
        if (n.name == name)
            return n.id;
    return -1;
}
