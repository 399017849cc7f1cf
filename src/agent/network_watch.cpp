/*
 * Watches the host's network over netlink and writes it down as a text that can be compared.
 * networkWatch listens to the kernel's events, and drain says only whether one of them could
 * matter, not what changed. networkFingerprint then asks the kernel anew, on a socket of its own,
 * with three dumps that fill one dumpedNetwork. The link dump has to come first, because
 * takeAddress and takeRoute skip the loopback interfaces it finds. The lines are sorted, so equal
 * networks give equal texts whatever order the kernel answers in.
 */
#include "agent/network_watch.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "files/os.h"

namespace tavrel {

namespace {

// Calls visit for every routing attribute of a message whose attributes start
// at offset from its payload.
template <typename Visit>
void forEachAttribute(const nlmsghdr* message, std::size_t offset, Visit visit) {
  const auto* attribute =
      reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(message)) + NLMSG_ALIGN(offset));
  // Signed on purpose: RTA_NEXT subtracts the aligned length, which can take room below zero after
  // the last attribute, and RTA_OK must then see that nothing is left.
  int room = static_cast<int>(message->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(offset));
  for (; RTA_OK(attribute, room); attribute = RTA_NEXT(attribute, room)) visit(*attribute);
}

std::string addressText(int family, const rtattr& attribute) {
  char text[INET6_ADDRSTRLEN] = "";
  const std::size_t needed = family == AF_INET ? 4 : 16;
  // The length is checked before inet_ntop, which reads 4 or 16 bytes without knowing how many the
  // attribute holds.
  if (RTA_PAYLOAD(&attribute) < needed || ::inet_ntop(family, RTA_DATA(&attribute), text, sizeof text) == nullptr) {
    return "?";
  }
  return text;
}

// NLMSG_OK and NLMSG_NEXT, without the macros' comparison of signed and
// unsigned lengths.
bool messageFits(const nlmsghdr* message, std::size_t room) {
  // The header has to fit before its nlmsg_len may be read, and a length below the header's own
  // size would keep the walk from moving on.
  return room >= sizeof(nlmsghdr) && message->nlmsg_len >= sizeof(nlmsghdr) && message->nlmsg_len <= room;
}

const nlmsghdr* nextMessage(const nlmsghdr* message, std::size_t& room) {
  // Messages are padded to 4 bytes, so one of 45 bytes takes a step of 48; the minimum keeps room
  // from wrapping when the last one comes without its padding.
  const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(message->nlmsg_len), room);
  room -= step;
  return reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(message) + step);
}

std::string familyName(int family) { return family == AF_INET ? "4" : "6"; }

// What the dumps have found so far.
struct dumpedNetwork {
  std::set<int> loopbacks;  // interface indexes
  std::vector<std::string> lines;
};

void takeLink(const nlmsghdr* message, dumpedNetwork& network) {
  const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
  if ((link->ifi_flags & IFF_LOOPBACK) != 0) network.loopbacks.insert(link->ifi_index);
}

void takeAddress(const nlmsghdr* message, dumpedNetwork& network) {
  const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
  if (address->ifa_family != AF_INET && address->ifa_family != AF_INET6) return;
  // Link-local addresses have a narrower scope than universe and drop out here.
  if (address->ifa_scope != RT_SCOPE_UNIVERSE || network.loopbacks.count(static_cast<int>(address->ifa_index)) != 0) {
    return;
  }
  std::uint32_t flags = address->ifa_flags;
  std::string local, plain;
  forEachAttribute(message, sizeof(ifaddrmsg), [&](const rtattr& attribute) {
    // ifa_flags has only 8 bits; IFA_FLAGS, when the kernel sends it, carries all 32 and replaces
    // them.
    if (attribute.rta_type == IFA_FLAGS && RTA_PAYLOAD(&attribute) >= sizeof flags) {
      std::memcpy(&flags, RTA_DATA(&attribute), sizeof flags);
    } else if (attribute.rta_type == IFA_LOCAL) {
      local = addressText(address->ifa_family, attribute);
    } else if (attribute.rta_type == IFA_ADDRESS) {
      plain = addressText(address->ifa_family, attribute);
    }
  });
  // A tentative address is left out until the kernel has checked it for duplicates; it then enters
  // the fingerprint as a change.
  if ((flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED)) != 0) return;
  // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
  const std::string& ours = local.empty() ? plain : local;
  // Lifetimes are not part of the line, so an address whose lease is merely extended leaves the
  // fingerprint as it was.
  network.lines.push_back("address" + familyName(address->ifa_family) + " " + std::to_string(address->ifa_index) +
                          " " + ours + "/" + std::to_string(address->ifa_prefixlen));
}

void takeRoute(const nlmsghdr* message, dumpedNetwork& network) {
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
  if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return;
  // A destination length of 0 is a default route; the unicast type leaves out those that only
  // reject traffic.
  if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
  // rtm_table has 8 bits, so a larger table number comes in RTA_TABLE, which wins when present.
  std::uint32_t table = route->rtm_table;
  int outgoing = 0;
  std::string gateway;
  forEachAttribute(message, sizeof(rtmsg), [&](const rtattr& attribute) {
    if (attribute.rta_type == RTA_TABLE && RTA_PAYLOAD(&attribute) >= sizeof table) {
      std::memcpy(&table, RTA_DATA(&attribute), sizeof table);
    } else if (attribute.rta_type == RTA_OIF && RTA_PAYLOAD(&attribute) >= sizeof outgoing) {
      std::memcpy(&outgoing, RTA_DATA(&attribute), sizeof outgoing);
    } else if (attribute.rta_type == RTA_GATEWAY) {
      gateway = addressText(route->rtm_family, attribute);
    }
  });
  if (table != RT_TABLE_MAIN || network.loopbacks.count(outgoing) != 0) return;
  // A route without a gateway, as on a point-to-point link, reads "route4 3 via -".
  network.lines.push_back("route" + familyName(route->rtm_family) + " " + std::to_string(outgoing) + " via " +
                          (gateway.empty() ? "-" : gateway));
}

// Asks the kernel for every object of one kind (request RTM_GET..., answered
// by RTM_NEW... messages) and hands each to take.
error dump(int fd, std::uint16_t type, std::uint16_t answer, std::uint32_t sequence, dumpedNetwork& network,
           void (*take)(const nlmsghdr*, dumpedNetwork&)) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.body.rtgen_family = AF_UNSPEC;
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) return callError("netlink send");

  alignas(nlmsghdr) char buffer[32768];
  // A dump ends with NLMSG_DONE; the bound only keeps a kernel that never
  // says so from holding the agent.
  for (int reads = 0; reads < 100000; ++reads) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return callError("netlink recv");
    }
    std::size_t room = static_cast<std::size_t>(got);
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer); messageFits(message, room);
         message = nextMessage(message, room)) {
      // Answers carry the number of their request, so what is left of another dump is passed over.
      if (message->nlmsg_seq != sequence) continue;
      // The only way out with success: a dump that stops short of it is an error, never a smaller
      // network.
      if (message->nlmsg_type == NLMSG_DONE) return {};
      if (message->nlmsg_type == NLMSG_ERROR) return "netlink: o núcleo recusou a consulta";
      if (message->nlmsg_type == answer) take(message, network);
    }
  }
  return "netlink: consulta sem fim";
}

}  // namespace

error networkWatch::open(networkWatch& made) {
  // Non-blocking, because drain reads until the queue is empty and would otherwise hang there.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return callError("socket netlink");
  fileDescriptor socket(fd);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return callError("bind netlink");
  // Handed over only after bind has worked, so a failed open leaves made as it was.
  made.socket_ = std::move(socket);
  return {};
}

bool networkWatch::drain() {
  bool relevant = false;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // EAGAIN, the sign of an empty queue, ends the drain here, as any other error does.
      if (errno != ENOBUFS) return relevant;
      // Events were dropped while the buffer was full: anything may have changed.
      relevant = true;
      continue;
    }
    if (got == 0) return relevant;
    std::size_t room = static_cast<std::size_t>(got);
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer); messageFits(message, room);
         message = nextMessage(message, room)) {
      switch (message->nlmsg_type) {
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          // Only default routes are in the fingerprint, so a change to a narrower route need not
          // wake anyone.
          if (static_cast<const rtmsg*>(NLMSG_DATA(message))->rtm_dst_len == 0) relevant = true;
          break;
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
          relevant = true;
          break;
        default:
          break;
      }
    }
  }
}

bool hasDefaultRoute(std::string_view fingerprint) {
  // "address" sorts before "route", so a route opens the text only when there is no address line;
  // otherwise it follows a line break.
  return fingerprint.rfind("route", 0) == 0 || fingerprint.find("\nroute") != std::string_view::npos;
}

error networkFingerprint(std::string& fingerprint) {
  // No groups are joined and the socket blocks: it carries only the answers to the dumps, and recv
  // waits for them.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return callError("socket netlink");
  const fileDescriptor socket(fd);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return callError("bind netlink");

  dumpedNetwork network;
  // Links first: addresses and routes on loopback are left out.
  if (error failed = dump(fd, RTM_GETLINK, RTM_NEWLINK, 1, network, takeLink)) return failed;
  if (error failed = dump(fd, RTM_GETADDR, RTM_NEWADDR, 2, network, takeAddress)) return failed;
  if (error failed = dump(fd, RTM_GETROUTE, RTM_NEWROUTE, 3, network, takeRoute)) return failed;
  std::sort(network.lines.begin(), network.lines.end());
  // Touched only after all three dumps succeeded, so on failure the caller keeps the text it had.
  fingerprint.clear();
  for (const std::string& line : network.lines) fingerprint += line + "\n";
  return {};
}

}  // namespace tavrel
