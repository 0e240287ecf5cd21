#include "support/socket_owner.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tw {
namespace {

// How /proc/net/tcp{,6} spells an address: the 32-bit words of the address
// as the kernel holds them, each printed as a host-order number, then the
// port.
std::optional<std::string> table_address(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    return fmt::format("{:08X}:{:04X}", in.sin_addr.s_addr, ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    uint32_t words[4];
    std::memcpy(words, &in6.sin6_addr, sizeof words);
    return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", words[0], words[1], words[2], words[3],
                       ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

std::string read_table(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

}  // namespace

std::optional<uid_t> owner_in_tcp_table(std::string_view table, std::string_view local,
                                        std::string_view remote) {
  std::size_t start = table.find('\n');  // past the heading
  while (start != std::string_view::npos && start < table.size()) {
    std::size_t end = table.find('\n', start + 1);
    std::string line(
        table.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
    start = end;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::istringstream fields(line);
    std::string slot, own, peer, state, queues, timer, retransmits;
    long long uid = -1;
    if (!(fields >> slot >> own >> peer >> state >> queues >> timer >> retransmits >> uid))
      continue;
    if (own == local && peer == remote && uid >= 0) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> tcp_peer_owner(int fd) {
  sockaddr_storage own{}, peer{};
  socklen_t own_size = sizeof own, peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return std::nullopt;
  auto own_text = table_address(own);
  auto peer_text = table_address(peer);
  if (!own_text || !peer_text) return std::nullopt;
  // The other end's row: its local address is our peer's.
  const char* table = own.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  return owner_in_tcp_table(read_table(table), *peer_text, *own_text);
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
