#include "support/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw {
namespace {

// One end of a TCP connection as the socket diagnostics spell it: the
// family, the address in network order (IPv4 in the first word, the rest
// zero) and the port in network order.
struct DiagEnd {
  uint8_t family = 0;
  uint32_t address[4] = {};
  uint16_t port = 0;
};

bool is_v4_mapped(const uint32_t (&address)[4]) {
  return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff);
}

// A v4-mapped IPv6 address becomes the IPv4 address it stands for.
void unmap(DiagEnd& end) {
  if (end.family != AF_INET6 || !is_v4_mapped(end.address)) return;
  end.family = AF_INET;
  end.address[0] = end.address[3];
  end.address[1] = end.address[2] = end.address[3] = 0;
}

std::optional<DiagEnd> diag_end(const sockaddr_storage& address) {
  DiagEnd end;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    end.family = AF_INET;
    end.address[0] = in.sin_addr.s_addr;
    end.port = in.sin_port;
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    end.family = AF_INET6;
    std::memcpy(end.address, &in6.sin6_addr, sizeof end.address);
    end.port = in6.sin6_port;
    unmap(end);
  } else {
    return std::nullopt;
  }
  return end;
}

bool same_end(const DiagEnd& a, const DiagEnd& b) {
  return a.family == b.family && a.port == b.port &&
         std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

// Closes the descriptor it holds.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<uid_t> tcp_socket_owner(const sockaddr_storage& local,
                                      const sockaddr_storage& remote) {
  auto own = diag_end(local);
  auto peer = diag_end(remote);
  if (!own || !peer || own->family != peer->family) return std::nullopt;

  Fd diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (diag.fd < 0) return std::nullopt;
  // The kernel answers an exact lookup while it takes the request; the
  // time-out only guards against a kernel that does not.
  timeval patience{1, 0};
  ::setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

  // Without NLM_F_DUMP this is the lookup of the one socket whose id is
  // given in full (the cookie left open).
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = own->family;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = own->port;
  query.request.id.idiag_dport = peer->port;
  std::memcpy(query.request.id.idiag_src, own->address, sizeof own->address);
  std::memcpy(query.request.id.idiag_dst, peer->address, sizeof peer->address);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof query)) {
    return std::nullopt;
  }

  alignas(nlmsghdr) char answer[8192];
  ssize_t got;
  do {
    got = ::recv(diag.fd, answer, sizeof answer, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;

  // One message: the socket, or an error (ENOENT: no such socket).
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  int left = static_cast<int>(got);
  if (!NLMSG_OK(header, left) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));

  // The lookup falls back to a listener on the port when no connection
  // matches: only the exact pair counts. The small stand-ins the kernel
  // keeps for a connection in TIME_WAIT (timer 3) and for one still being
  // opened (SYN_RECV) carry no owner: they are reported as uid 0, which
  // says nothing about who opened them.
  DiagEnd found_own{found->idiag_family, {}, found->id.idiag_sport};
  DiagEnd found_peer{found->idiag_family, {}, found->id.idiag_dport};
  std::memcpy(found_own.address, found->id.idiag_src, sizeof found_own.address);
  std::memcpy(found_peer.address, found->id.idiag_dst, sizeof found_peer.address);
  unmap(found_own);
  unmap(found_peer);
  if (!same_end(found_own, *own) || !same_end(found_peer, *peer)) return std::nullopt;
  constexpr uint8_t kTimeWaitTimer = 3;
  if (found->idiag_timer == kTimeWaitTimer || found->idiag_state == TCP_SYN_RECV) {
    return std::nullopt;
  }
  return static_cast<uid_t>(found->idiag_uid);
}

std::optional<uid_t> tcp_peer_owner(int fd) {
  sockaddr_storage own{}, peer{};
  socklen_t own_size = sizeof own, peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return std::nullopt;
  // The other end's socket: its own address is our peer's.
  return tcp_socket_owner(peer, own);
}

bool is_loopback_socket_peer(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
    return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace tw
