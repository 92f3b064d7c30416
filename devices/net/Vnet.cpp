/*
 * Vnet.cpp --
 *
 *    The ethernet front end: configuration of the three adapters, the
 *    attachment to a host network port, MAC address assignment, and the
 *    frames between the models and the host.
 */
#include "devices/net/Vnet.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/GuiServices.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/Poll.h"
#include "devices/net/NetPort.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// An address written by hand has both top bits of byte 3 clear, one made from the host IP has 10
// there and a generated one 11, so the three kinds cannot collide. Masking with ADDR_FIXED_MAX
// turns 0xC5 into 0x05.
enum {
   ADDR_ORIGIN_MASK = 0xC0, // top two bits of byte 3 tell how it was made
   ADDR_FIXED_MAX = 0x3F,
   ADDR_FROM_IP = 0x80,
   ADDR_GENERATED = 0xC0,
   LED_THRESHOLD = 5,
};

// The part after the last slash also becomes adapter->ifName, so the second node leads to
// configuration keys such as kynet1.hostOnlyAddress.
const char kNodeBridged[] = "/dev/kynet0";
const char kNodeHostOnly[] = "/dev/kynet1";


// VnetOpen registers this for the port's descriptor and Vnet_Close removes it with the same
// function and data, so the two calls must stay in step. The model supplies the receive hook, and
// a null one leaves the frames unread.
void
VnetPollReceive(void *data)
{
   EthernetAdapter *adapter = static_cast<EthernetAdapter *>(data);
   if (adapter->receive != nullptr) {
      adapter->receive(adapter);
   }
}


// A status without a case here, such as 2, passes silently. None of the outcomes stops the adapter
// from being configured; the user is only warned.
void
VnetCheckBridge(int status, const char *node)
{
   switch (status) {
   case 0:
      Msg_Post(MSG_WARNING, "msg.vnet.noBridge",
               "The network bridge on %s is not running.\nThe VM will not be able to communicate "
               "with the host or with other machines on your network.\n",
               node);
      break;
   case 1:
      Msg_Post(MSG_WARNING, "msg.vnet.bridgeDown",
               "The network bridge on %s is temporarily down because the bridged Ethernet "
               "interface is down.\nThe VM may not be able to communicate with the host or with "
               "other machines on your network.\n",
               node);
      break;
   case 3:
      Msg_Post(MSG_WARNING, "msg.vnet.someBridgeDown2",
               "One or more of the network bridges on %s is temporarily down because the briged "
               "interface is down.\nThe VM may not be able to communicate with all the machines on "
               "your network.\n",
               node);
      break;
   case NET_BRIDGE_UNKNOWN:
      Msg_Post(MSG_WARNING, "msg.vnet.ioctlOldBridge",
               "Could not query bridging status on %s.\nPlease update your KYNET driver.\n", node);
      break;
   default:
      break;
   }
}


// The caller frees the result. With no configuration path, or one that cannot be made full, an
// empty string comes back instead of null, because VnetHashPath reads its text without a null
// test.
char *
VnetConfigPath(void)
{
   char *path = Gui().getConfigPath();
   char *full = path != nullptr ? Hostinfo_Fullpath(path) : nullptr;
   free(path);
   return full != nullptr ? full : strdup("");
}


// Text that does not parse is an error, but a well-formed address outside the allowed range is
// repaired: the prefix replaces the first three bytes and the top two bits of byte 3 are cleared.
// The work is done in a local copy, so adapter->mac keeps its old value on failure.
bool
VnetFixedAddress(EthernetAdapter *adapter, const char *text)
{
   uint8_t mac[6];
   if (!VnetParseAddress(text, mac)) {
      Msg_Append("msg.vnet.badAddress", "\"%s\" is not a valid Ethernet address.\n", text);
      return false;
   }
   if (memcmp(mac, kNetPortPrefix, 3) != 0 || (mac[3] & ADDR_ORIGIN_MASK) != 0) {
      Msg_Append("msg.vnet.badAddressRange",
                 "%02x:%02x:%02x:%02x:%02x:%02x is not an allowed custom Ethernet address.\n",
                 mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
      memcpy(mac, kNetPortPrefix, 3);
      mac[3] &= ADDR_FIXED_MAX;
      Msg_Post(MSG_WARNING, "msg.vnet.badAddressRangeRepaired",
               "Using %02x:%02x:%02x:%02x:%02x:%02x instead.\n", mac[0], mac[1], mac[2], mac[3],
               mac[4], mac[5]);
   }
   memcpy(adapter->mac, mac, 6);
   return true;
}


/* Why no IP-based address could be made, for the log. */
enum VnetNoIpReason { NOIP_HOSTONLY, NOIP_GETHOSTNAME, NOIP_RESOLVE, NOIP_REFUSED };

// Fills only bytes 3 to 5, from a 22-bit hash of the configuration path, so the same path starts
// at the same address each time. A hash of 0x2A1B3C gives EA:1B:3C, since 0xC0 | 0x2A is 0xEA. The
// why, host and err arguments affect the log line alone.
bool
VnetGeneratedAddress(EthernetAdapter *adapter, VnetNoIpReason why, const char *host, int err)
{
   char *path = VnetConfigPath();
   uint32_t h = VnetHashPath(path, 22);
   free(path);
   for (uint32_t tries = 0; tries <= 0x3FFFFF; tries++) {
      adapter->mac[3] = (uint8_t)(ADDR_GENERATED | (h >> 16));
      adapter->mac[4] = (uint8_t)(h >> 8);
      adapter->mac[5] = (uint8_t)h;
      switch (why) {
      case NOIP_HOSTONLY:
         Warning("VNET: request RANDOM MAC address, is host-only\n");
         break;
      case NOIP_GETHOSTNAME:
         Warning("VNET: request RANDOM MAC address, gethostname failed, error %d\n", err);
         break;
      case NOIP_RESOLVE:
         Warning("VNET: request RANDOM MAC address, gethostbyname(%s) failed, error %d\n", host,
                 err);
         break;
      default:
         Warning("VNET: request RANDOM MAC address, don't know why (hostname %s)\n", host);
         break;
      }
      int r = VnetSetAddress(adapter, 1);
      if (r == 0) {
         return true;
      }
      // EBUSY means the address is already taken, so the next one is worth trying. Another error
      // would not go away with a different address and ends the search.
      if (r != EBUSY) {
         Msg_Append("msg.vnet.badVnetDriver",
                    "Encountered an error while initializing the ethernet address.\nYou probably "
                    "have an old vnet driver. Try installing a newer version\n");
         return false;
      }
      // The mask wraps 0x3FFFFF to 0, which keeps the hash clear of the origin bits and lets the
      // loop visit each 22-bit value once.
      h = (h + 1) & 0x3FFFFF;
   }
   return false;
}


// Tries the sources in order: the configured address, then for host-only a generated one,
// otherwise one built from the host's IPv4 address. Whatever stops the IP method, short of a
// driver error, falls back to VnetGeneratedAddress with the reason for its log.
bool
VnetAssignAddress(EthernetAdapter *adapter, const char *type, int n)
{
   const char *fixed = Config_GetString(nullptr, "ethernet%d.address", n);
   if (fixed != nullptr) {
      return VnetFixedAddress(adapter, fixed);
   }
   bool hostOnly = strcasecmp(type, "hostOnly") == 0;
   if (hostOnly) {
      return VnetGeneratedAddress(adapter, NOIP_HOSTONLY, "", 0);
   }
   char host[64];
   if (gethostname(host, sizeof host) != 0) {
      return VnetGeneratedAddress(adapter, NOIP_GETHOSTNAME, "", errno);
   }
   // gethostname may leave a truncated name without its terminating zero.
   host[sizeof host - 1] = '\0';
   struct addrinfo hints, *res = nullptr;
   memset(&hints, 0, sizeof hints);
   // Asking for IPv4 only is what makes the cast of ai_addr to sockaddr_in below valid.
   hints.ai_family = AF_INET;
   int gai = getaddrinfo(host, nullptr, &hints, &res);
   if (gai != 0 || res == nullptr) {
      // The error passed on is the getaddrinfo code, not an errno value.
      return VnetGeneratedAddress(adapter, NOIP_RESOLVE, host, gai);
   }
   uint8_t ip[4];
   // The bytes are in network order, so ip[2] and ip[3] are the last two octets: a host address
   // ending in .5.20 gives 05 and 14 in hex as the last two bytes of the MAC address.
   memcpy(ip, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, 4);
   freeaddrinfo(res);
   char *path = VnetConfigPath();
   uint32_t h = VnetHashPath(path, 6);
   free(path);
   // The six-bit path hash sets machines on the same host apart. Sixty-four rounds with the wrap
   // at 63 try each value once, whatever the starting point.
   for (int k = 0; k < 64; k++) {
      adapter->mac[3] = (uint8_t)(ADDR_FROM_IP | h);
      adapter->mac[4] = ip[2];
      adapter->mac[5] = ip[3];
      Warning("VNET: request IP-based MAC address %0x:%0x:%0x\n", adapter->mac[3], adapter->mac[4],
              adapter->mac[5]);
      int r = VnetSetAddress(adapter, 1);
      if (r == 0) {
         return true;
      }
      if (r != EBUSY) {
         Msg_Append("msg.vnet.badVnetDriver",
                    "Encountered an error while initializing the ethernet address.\nYou probably "
                    "have an old vnet driver. Try installing a newer version.\n");
         return false;
      }
      h = (h + 1) & 63;
   }
   // All 64 addresses for this host IP are taken, so the much wider generated range is tried.
   return VnetGeneratedAddress(adapter, NOIP_REFUSED, host, 0);
}


// Opens the port, settles the address, reads the flags and only then starts polling. On failure
// after the open the port stays in adapter->port, and Ethernet_Create calls the adapter's powerOff
// hook.
bool
VnetOpen(EthernetAdapter *adapter, const char *node, int n, const char *type)
{
   adapter->port = NetPort_Open(node);
   if (adapter->port == nullptr) {
      Msg_Append("msg.vnet.openvnet", "Could not open %s: %s\n", node, Msg_StrError(errno));
      return false;
   }
   /* The program never runs with more rights than its user's. */
   adapter->openedByUser = TRUE;
   adapter->fd = adapter->port->fd;
   if (strcasecmp(type, "bridged") == 0) {
      VnetCheckBridge(NetPort_BridgeStatus(adapter->port), node);
   }
   // This must come before the assignment: the IP-based and generated paths write bytes 3 to 5
   // only, so the first three bytes are those read here.
   NetPort_GetAddress(adapter->port, adapter->mac);
   if (!VnetAssignAddress(adapter, type, n)) {
      return false;
   }
   adapter->ifFlags = NetPort_GetFlags(adapter->port);
   // Outside host-only, the generated bits can only mean that the IP method did not work out,
   // since VnetFixedAddress clears them. Host-only adapters take a generated address by design, so
   // they get no hint.
   if (strcasecmp(type, "hostOnly") != 0 &&
       (adapter->mac[3] & ADDR_ORIGIN_MASK) == ADDR_GENERATED) {
      const uint8_t *m = adapter->mac;
      Msg_Hint(TRUE, "hint.vnet.randomAddr", MSG_HINT_OK,
               "Could not get host IP address to create unique Ethernet address.\nUsing randomly "
               "generated address (%02x:%02x:%02x:%02x:%02x:%02x).\nEthernet address may possibly "
               "conflict with a VM on another host.\n",
               m[0], m[1], m[2], m[3], m[4], m[5]);
   }
   // Registered last, so polling is not started for an adapter whose address could not be set.
   Poll_Callback(adapter->vm, VnetPollReceive, adapter, POLL_DEVICE_PERIODIC, adapter->fd, nullptr);
   return true;
}


/* Reads an IPv4 setting of the host interface into *out (network order). */
bool
VnetInterfaceAddr(int s, const char *name, unsigned long request, in_addr *out)
{
   // The zeroed structure and the copy of at most IFNAMSIZ - 1 bytes together guarantee that
   // ifr_name is terminated; a longer name is cut.
   struct ifreq ifr;
   memset(&ifr, 0, sizeof ifr);
   strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
   if (ioctl(s, request, &ifr) != 0) {
      return false;
   }
   *out = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr)->sin_addr;
   return true;
}


// The request selects what is read from the interface, while mask selects only the wording of the
// messages, so the two must agree. A failed query and a mismatch both append their text and return
// false.
bool
VnetCompareSetting(int s, const char *name, unsigned long request, in_addr want, bool mask)
{
   in_addr have;
   if (!VnetInterfaceAddr(s, name, request, &have)) {
      if (mask) {
         Msg_Append("msg.hostonly.GIFNETMASK", "Could not get netmask for %s: %s\n", name,
                    Msg_StrError(errno));
      } else {
         Msg_Append("msg.hostonly.GIFADDR", "Could not get interface address for %s: %s\n", name,
                    Msg_StrError(errno));
      }
      return false;
   }
   // Both values are in network order and compare directly, without conversion.
   if (have.s_addr == want.s_addr) {
      return true;
   }
   char haveText[INET_ADDRSTRLEN], wantText[INET_ADDRSTRLEN];
   inet_ntop(AF_INET, &have, haveText, sizeof haveText);
   inet_ntop(AF_INET, &want, wantText, sizeof wantText);
   Msg_Append(mask ? "msg.hostonly.maskMismatch" : "msg.hostonly.addrMismatch",
              "Network interface %s mismatch for %s: the interface is\nsetup to use %s, but Ostrel "
              "is configured to use %s.\nIf you manually configured %s to use %s, then you need\n"
              "to update the Ostrel system configuration file.\n",
              mask ? "netmask" : "address", name, haveText, wantText, name, haveText);
   return false;
}


// Checks the flags, then the address, then the netmask, and stops at the first failure, so one
// cause is reported at a time.
bool
VnetCheckHostOnlyOn(int s, const char *name, in_addr addr, in_addr mask)
{
   struct ifreq ifr;
   memset(&ifr, 0, sizeof ifr);
   strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
   if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
      Msg_Append("msg.hostonly.GIFFLAGS", "Could not get interface flags for %s: %s\n", name,
                 Msg_StrError(errno));
      return false;
   }
   // ifr_flags is a signed short. Without the cast a set top bit would spread upwards, and 0x9043
   // would be printed as 0xffff9043.
   uint32_t flags = (uint16_t)ifr.ifr_flags;
   uint32_t want = NET_IFF_UP | NET_IFF_BROADCAST;
   // Flags beyond these two are ignored. An interface that is up but lacks broadcast gets the
   // mismatch text; one that is down gets the advice on bringing it up.
   if ((flags & want) != want) {
      if (flags & NET_IFF_UP) {
         Msg_Append("msg.hostonly.flagsMismatch",
                    "Interface flags mismatch for %s:\nFound 0x%x, expected 0x%x\n", name, flags,
                    want);
      } else {
         Msg_Append("msg.hostonly.ifNotUp",
                    "Interface %s is not marked \"UP\" and ready for use.\nThis should be done at "
                    "boot-time; please check your\ninstallation and try again after you have "
                    "corrected this.\n",
                    name);
      }
      return false;
   }
   return VnetCompareSetting(s, name, SIOCGIFADDR, addr, false) &&
          VnetCompareSetting(s, name, SIOCGIFNETMASK, mask, true);
}


// Looks up the settings under the interface name and reports the first one missing or malformed.
// The interface is queried only after both inet_aton calls have succeeded, so addr and mask are
// set by then.
bool
VnetCheckHostOnly(EthernetAdapter *adapter)
{
   const char *name = adapter->ifName;
   const char *addrText = Config_GetString(nullptr, "%s.hostOnlyAddress", name);
   const char *maskText = Config_GetString(nullptr, "%s.hostOnlyNetmask", name);
   in_addr addr, mask;
   bool ok = false;
   if (addrText == nullptr) {
      Msg_Append("msg.hostonly.noAddress",
                 "No host-only IP address was configured for %s;\nNo setting for "
                 "%s.hostOnlyAddress was found.\n",
                 name, name);
   } else if (inet_aton(addrText, &addr) == 0) {
      Msg_Append("msg.hostonly.badAddress", "Invalid host-only IP address: %s\n", addrText);
   } else if (maskText == nullptr) {
      Msg_Append("msg.hostonly.noNetmask",
                 "No host-only network mask configured:\nNo setting for %s.hostOnlyNetmask.\n",
                 name);
   } else if (inet_aton(maskText, &mask) == 0) {
      Msg_Append("msg.hostonly.badNetmask", "Invalid host-only network mask: %s\n", maskText);
   } else {
      // Nothing is sent on this socket; it only gives the interface ioctls a descriptor to work
      // on.
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s < 0) {
         Msg_Append("msg.hostonly.socket", "Could not create socket to do host-only setup:\n%s\n",
                    Msg_StrError(errno));
      } else {
         ok = VnetCheckHostOnlyOn(s, name, addr, mask);
         close(s);
      }
   }
   return ok;
}


/* The node of an adapter, or null after appending why. */
char *
VnetNodePath(int n, const char *type)
{
   // Fixed names are duplicated so that the caller can free the result in the same way for each
   // type, including the path that Config_GetPathName returns. The type is compared without regard
   // to case.
   if (strcasecmp(type, "bridged") == 0) {
      return strdup(kNodeBridged);
   }
   if (strcasecmp(type, "hostOnly") == 0) {
      return strdup(kNodeHostOnly);
   }
   if (strcasecmp(type, "custom") != 0) {
      Msg_Append("msg.ethernet.badType", "Bad parameter ethernet%d.type: %s\n", n, type);
      return nullptr;
   }
   char *node = Config_GetPathName(nullptr, "ethernet%d.vnet", n);
   if (node == nullptr || node[0] == '\0') {
      free(node);
      Msg_Append("msg.ethernet.noVnet",
                 "Bad parameter ethernet%d.vnet: Necessary parameter was not specified.\n", n);
      return nullptr;
   }
   return node;
}


// Builds one adapter and hands it out through *made before the later steps can fail, so that the
// caller can power off a half-configured one. The fields set here must be in place before
// VnetOpen, which needs vm for the poll registration.
bool
VnetCreateOne(VM *vm, EthernetCreateFunc create, int n, const char *type, EthernetAdapter **made)
{
   char *node = VnetNodePath(n, type);
   if (node == nullptr) {
      return false;
   }
   EthernetAdapter *adapter = create(vm, node, n, type);
   *made = adapter;
   bool ok = adapter != nullptr;
   if (ok) {
      adapter->vm = vm;
      adapter->fd = -1;
      const char *slash = strrchr(node, '/');
      adapter->ifName = strdup(slash != nullptr ? slash + 1 : node);
      adapter->connectionType = strdup(type);
      // These are kept as pointers and not as values: Vnet_Send looks through them at each send.
      adapter->pollAfterSend = Config_GetBoolPtr(FALSE, "ethernet%d.pollAfterSend", n);
      adapter->yieldAfterSend = Config_GetBoolPtr(FALSE, "ethernet%d.yieldAfterSend", n);
      char name[64];
      snprintf(name, sizeof name, "ethernet%d", n);
      adapter->adapterName = strdup(name);
      adapter->led =
         Gui().ledCreate(adapter->hdr.name, adapter->adapterName, LED_NET, LED_THRESHOLD);
      ok = VnetOpen(adapter, node, n, type);
   }
   if (ok) {
      const uint8_t *m = adapter->mac;
      Warning("Initial etheraddr %02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4],
              m[5]);
      // The model starts once the port is open and its address is final, but before the host-only
      // check. A failure of that check therefore reaches powerOff with the adapter already
      // started.
      if (adapter->start != nullptr) {
         adapter->start(adapter);
      }
      ok = strcasecmp(type, "hostOnly") != 0 || VnetCheckHostOnly(adapter);
   }
   free(node);
   return ok;
}

} // namespace


// Goes through the adapter numbers in order and skips those not present. The first failure ends
// the loop, leaving the adapters already passed to Device_Add in place; the failed one is never
// added.
bool
Ethernet_Create(VM *vm, EthernetCreateFunc create)
{
   for (int n = 0; n < VNET_ADAPTERS; n++) {
      if (!Config_GetBool(FALSE, "ethernet%d.present", n)) {
         continue;
      }
      const char *type = Config_GetString("bridged", "ethernet%d.connectionType", n);
      EthernetAdapter *adapter = nullptr;
      // A false result may come with or without an adapter, depending on how far the creation got,
      // hence the null test before powerOff.
      bool ok = type != nullptr && VnetCreateOne(vm, create, n, type, &adapter);
      if (!ok) {
         if (adapter != nullptr && adapter->hdr.powerOff != nullptr) {
            adapter->hdr.powerOff(&adapter->hdr);
         }
         Msg_Post(MSG_ERROR, "msg.ethernet.configFailed", "Failed to configure ethernet%d.\n", n);
         return false;
      }
      Device_Add(vm, &adapter->hdr);
   }
   return true;
}


// The whole range is checked before a pointer is formed, and the pointer is good for len bytes
// only. Callers must test for null, as the address usually comes straight from a guest descriptor.
uint8_t *
Vnet_GuestPtr(VM *vm, uint32_t addr, uint32_t len)
{
   return PhysMem_CheckRange(vm, addr, len) ? vm->guestMemBase + addr : nullptr;
}


// Stores made through a Vnet_GuestPtr pointer are plain memory writes that the monitor is not told
// of. Callers report the range here after writing, as the receive path does for both the buffer
// and its descriptor.
void
Vnet_GuestWritten(VM *vm, uint32_t addr, uint32_t len)
{
   MonitorAction_Post(vm, MonitorAction{MACTION_MEM_WRITTEN, addr, len, 0});
}


// Fills the configuration space one dword at a time, then asks for a slot with the model's handler
// and data. Vendor 0x1234 with device 0x5678 gives 0x56781234 in the first dword.
bool
Vnet_PCIFunction(VM *vm, uint32_t pci[VNET_PCI_DWORDS], uint16_t vendor, uint16_t device,
                 PCIConfigHandler handler, void *data)
{
   memset(pci, 0, VNET_PCI_DWORDS * sizeof pci[0]);
   pci[0] = (uint32_t)device << 16 | vendor;
   pci[VNET_PCI_CMD] = 0x0280u << 16; // status: fast back-to-back, medium timing
   pci[2] = 0x02000010u;              // class ethernet controller, revision 0x10
   pci[VNET_PCI_BAR0] = 0x00000001u;  // I/O space
   pci[VNET_PCI_INTR] = 0xFF0601FFu;  // max latency, min grant 6, pin INTA, no line
   if (!PCI_AllocSlot(vm, handler, PCI_SLOT_DWORD_ONLY, data)) {
      Msg_Append("msg.ethernet.badPCI", "Unable to allocate PCI Ethernet controller.\nToo many PCI "
                                        "devices already configured.\n");
      return false;
   }
   return true;
}


// Hands one frame to the host port. An empty or oversized frame, or an adapter without a port, is
// dropped without a message, so callers cannot tell whether a frame went out.
void
Vnet_Send(EthernetAdapter *adapter, const void *frame, uint32_t length)
{
   if (adapter->port == nullptr || length == 0 || length > VNET_MAX_FRAME) {
      return;
   }
   if (adapter->led != nullptr) {
      Gui().ledActivity(adapter->led, true);
   }
   if (!NetPort_Write(adapter->port, frame, length)) {
      return; // dropped, as a busy wire would
   }
   // This enters the receive hook from within the model's transmit pass. The frame has already
   // been written by then, so a model that shares one buffer between both directions may overwrite
   // it here. Ring state must be consistent before Vnet_Send is called.
   if (adapter->pollAfterSend != nullptr && *adapter->pollAfterSend &&
       adapter->receive != nullptr) {
      adapter->receive(adapter);
   }
   if (adapter->yieldAfterSend != nullptr && *adapter->yieldAfterSend) {
      sched_yield();
   }
}


// Reads one frame and returns its length including padding and the checksum field, both of which
// are zero bytes. A return of 0 stands for no frame, no port, no capacity or a read error, and
// callers end their loops on it.
uint32_t
Vnet_Receive(EthernetAdapter *adapter, void *buffer, uint32_t capacity)
{
   if (adapter->port == nullptr || capacity == 0) {
      return 0;
   }
   /* The checksum field is kept inside the buffer when it has room for a
    * minimum frame; a smaller buffer gets what fits of the frame. */
   uint32_t room = capacity >= VNET_MIN_FRAME + VNET_FCS ? capacity - VNET_FCS : capacity;
   if (room > VNET_MAX_FRAME) {
      room = VNET_MAX_FRAME;
   }
   ssize_t got = NetPort_Read(adapter->port, buffer, room);
   if (got < 0) {
      // Logged once per adapter, since a failing port would otherwise add a line at each poll.
      if (!adapter->readErrorLogged) {
         Warning("VNET: %s: read error, frame dropped: %s\n", adapter->adapterName,
                 Msg_StrError(errno));
         adapter->readErrorLogged = TRUE;
      }
      return 0;
   }
   if (got == 0) {
      return 0;
   }
   uint8_t *bytes = static_cast<uint8_t *>(buffer);
   uint32_t n = (uint32_t)got;
   uint32_t padded = n < VNET_MIN_FRAME ? (uint32_t)VNET_MIN_FRAME : n;
   uint32_t total = padded + VNET_FCS;
   // Only a buffer too small for a minimum frame plus checksum gets here. For larger ones the
   // checksum's room was set aside before the read.
   if (total > capacity) {
      total = capacity;
   }
   // The length cannot wrap below zero: n is at most room, which never exceeds capacity, and total
   // is at least n in both cases above.
   memset(bytes + n, 0, total - n);
   if (adapter->led != nullptr) {
      Gui().ledActivity(adapter->led, true);
   }
   return total;
}


// Throws away what waits on the port, using a scratch buffer instead of guest memory.
// VlanceReceive calls it when the guest offers no usable descriptor. A read error also ends the
// loop, because Vnet_Receive returns 0 for it.
void
Vnet_Drain(EthernetAdapter *adapter)
{
   uint8_t scratch[VNET_MAX_RECEIVE];
   while (Vnet_Receive(adapter, scratch, sizeof scratch) != 0) {
   }
}


// Passes the multicast filter held in adapter->ladrf to the port. A failure is logged and
// otherwise ignored, so the guest does not notice.
void
VnetSetLadrf(EthernetAdapter *adapter)
{
   if (adapter->port != nullptr && NetPort_SetLadrf(adapter->port, adapter->ladrf) != 0) {
      Warning("VnetSetLadrf ioctl: %s\n", Msg_StrError(errno));
   }
}


// Returns 0 or an error number, which the callers use to tell EBUSY, an address in use, from other
// failures. The address is taken from adapter->mac, so that must be filled in first.
int
VnetSetAddress(EthernetAdapter *adapter, uint32_t flag)
{
   if (adapter->port == nullptr) {
      return ENODEV;
   }
   return NetPort_SetAddress(adapter->port, adapter->mac, flag);
}


namespace {

/* A port that needed more rights than the user's never goes promiscuous
 * for the guest; the user is told once. */
uint32_t
VnetAllowedFlags(EthernetAdapter *adapter, uint32_t flags)
{
   // VnetOpen sets openedByUser, so flags for a port it opened pass through unchanged.
   if (adapter->openedByUser || !(flags & NET_IFF_PROMISC)) {
      return flags;
   }
   if (!adapter->promiscHintShown) {
      adapter->promiscHintShown = TRUE;
      Msg_Hint(TRUE, "hint.vnet.promiscNotAllowed", MSG_HINT_OK,
               "The virtual machine's operating systems has attempted to enable promiscuous mode "
               "on %s.  This is not allowed for security reasons.\n\nPlease see the documentation "
               "on how to enable promiscuous mode in the virtual machine.\n",
               adapter->adapterName);
   }
   return flags & ~(uint32_t)NET_IFF_PROMISC;
}


// The flags are recorded even without a port or when the port refuses them. ifFlags thus holds
// what was last asked for, not necessarily what is in force.
void
VnetApplyFlags(EthernetAdapter *adapter, uint32_t flags)
{
   adapter->ifFlags = flags;
   if (adapter->port == nullptr) {
      return;
   }
   int err = NetPort_SetFlags(adapter->port, flags);
   if (err != 0) {
      Warning("Vnet_SetIFFlags ioctl: %s\n", Msg_StrError(err));
   }
}

} // namespace


void
Vnet_SetIFFlags(EthernetAdapter *adapter, uint32_t flags)
{
   // Filtering comes before the comparison, so a repeated request for a mode that is not allowed
   // equals the stored flags and does not reach the port again.
   flags = VnetAllowedFlags(adapter, flags);
   if (flags != adapter->ifFlags) {
      VnetApplyFlags(adapter, flags);
   }
}


// Sends the flags even when they equal ifFlags. After a refused request this is the way to try the
// same value again, as Vnet_SetIFFlags would see no change.
void
Vnet_SetIFFlagsForce(EthernetAdapter *adapter, uint32_t flags)
{
   VnetApplyFlags(adapter, VnetAllowedFlags(adapter, flags));
}


// The same item calls serve saving and restoring, so the names and indices must match between the
// two. On restore the address has to be claimed from the port again; if it is taken the restore
// fails, and no other address is tried.
bool
Vnet_Checkpoint(CheckpointState *cs, EthernetAdapter *adapter)
{
   CPT_Item32A(cs, "LADRF", 0, -1, &adapter->ladrf[0]);
   CPT_Item32A(cs, "LADRF", 1, -1, &adapter->ladrf[1]);
   for (int i = 0; i < 6; i++) {
      CPT_Item8A(cs, "PADR", i, -1, &adapter->mac[i]);
   }
   if (!CPT_Restoring(cs)) {
      return true;
   }
   int r = VnetSetAddress(adapter, 1);
   if (r == 0) {
      const uint8_t *m = adapter->mac;
      Warning("Restored etheraddr %02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4],
              m[5]);
      return true;
   }
   if (r == EBUSY) {
      Msg_Append("msg.vnet.badVnetDriver",
                 "Encountered error while restoring the ethernet address.\nThe ethernet address "
                 "conflicts with another virtual machine.\n");
   } else {
      Msg_Append("msg.vnet.badVnetDriver",
                 "Encountered error while restoring the ethernet address.\nYou probably have an "
                 "old vnet driver. Try installing a newer version.\n");
   }
   return false;
}


// Releases the port and the strings, but not the adapter itself. The pointers are cleared and fd
// set to -1, so a second call does no harm.
void
Vnet_Close(EthernetAdapter *adapter)
{
   if (adapter->port != nullptr) {
      if (adapter->vm != nullptr) {
         // Polling stops before the descriptor is closed; otherwise the callback could run for a
         // closed port.
         Poll_CallbackRemove(adapter->vm, VnetPollReceive, adapter, POLL_DEVICE_PERIODIC);
      }
      NetPort_Close(adapter->port);
      adapter->port = nullptr;
   }
   adapter->fd = -1;
   free(adapter->ifName);
   free(adapter->adapterName);
   free(adapter->connectionType);
   adapter->ifName = adapter->adapterName = adapter->connectionType = nullptr;
}


// Mixes in each byte with an exclusive or and a rotation left by 5, then folds the result to the
// given width. For "a" and 6 bits, 0x61 becomes 0xC20, and 0x20 ^ 0x30 gives 0x10. The width must
// lie between 1 and 31. A change to the mixing would give existing machines different addresses.
uint32_t
VnetHashPath(const char *text, int bits)
{
   uint32_t h = 0;
   for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
      uint32_t x = h ^ *p;
      h = (x << 5) | (x >> 27);
   }
   uint32_t mask = (1u << bits) - 1;
   // Folding repeats because one round may still exceed the mask: a 32-bit value folded to 6 bits
   // can leave 26 bits. Each round shortens the value, so the loop ends.
   while (h > mask) {
      h = (h & mask) ^ (h >> bits);
   }
   return h;
}


// Accepts exactly six hexadecimal groups with colons between them. On failure mac may be partly
// written, so callers should parse into a local array, as VnetFixedAddress does.
bool
VnetParseAddress(const char *text, uint8_t mac[6])
{
   const char *p = text;
   for (int i = 0; i < 6; i++) {
      unsigned value = 0;
      int digits = 0;
      // One to three digits are taken, so "c", "0c" and "00c" all read as 12, while "1ff" fails
      // the range test below. A fourth digit is left over and fails the test for the colon or the
      // end.
      while (digits < 3) {
         char c = *p;
         int d = c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : -1;
         if (d < 0) {
            break;
         }
         value = value * 16 + (unsigned)d;
         digits++;
         p++;
      }
      if (digits == 0 || value > 0xFF) {
         return false;
      }
      mac[i] = (uint8_t)value;
      if (i < 5) {
         if (*p != ':') {
            return false;
         }
         p++;
      }
   }
   // Text after the sixth group, even a space, makes the address invalid.
   return *p == '\0';
}
