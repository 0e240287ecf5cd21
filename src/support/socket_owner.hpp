// Who owns the other end of a TCP connection on this machine. Linux keeps
// the owner's uid of every TCP socket in /proc/net/tcp and /proc/net/tcp6;
// for a loopback connection the other end is one of those rows.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace tw {

// The uid that owns the socket at the other end of the connected socket
// `fd` (its local address is our peer's, its peer address ours). None when
// the addresses cannot be read or no such socket is listed.
std::optional<uid_t> tcp_peer_owner(int fd);

// The same search in the text of a /proc/net/tcp-style table, for the row
// whose local and remote fields are exactly `local` and `remote` (as the
// table spells them, e.g. "0100007F:4454").
std::optional<uid_t> owner_in_tcp_table(std::string_view table, std::string_view local,
                                        std::string_view remote);

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool is_loopback_socket_peer(int fd);

}  // namespace tw
