// Who owns the other end of a TCP connection on this machine. The kernel's
// socket diagnostics (NETLINK_SOCK_DIAG, what `ss` asks) are queried for the
// one socket with the exact address pair: a single round trip, whatever the
// number of sockets on the machine. Any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace tw {

// The uid that owns the TCP socket whose own address is `local` and whose
// peer is `remote` (both IPv4, or both IPv6; a pair of v4-mapped IPv6
// addresses is looked up as the IPv4 pair it stands for), as seen from this
// process's user namespace. None when there is no such connected socket,
// when it is closing (the kernel keeps no owner for it then), or when the
// kernel cannot be asked.
std::optional<uid_t> tcp_socket_owner(const sockaddr_storage& local,
                                      const sockaddr_storage& remote);

// The uid that owns the socket at the other end of the connected socket
// `fd` (its own address is our peer's, its peer address ours); none as for
// tcp_socket_owner, or when the addresses of `fd` cannot be read.
std::optional<uid_t> tcp_peer_owner(int fd);

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool is_loopback_socket_peer(int fd);

}  // namespace tw
