#include "support/socket_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/other_user.hpp"
#include "common/wait.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

sockaddr_storage address(int family, const char* text, uint16_t port) {
  sockaddr_storage out{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &in.sin_addr);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &in6.sin6_addr);
  }
  return out;
}

socklen_t size_of(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

uint16_t port_of(int fd) {
  sockaddr_storage own{};
  socklen_t size = sizeof own;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size);
  return own.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(own).sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6&>(own).sin6_port);
}

// A listener on `host` (any free port); IPv6 ones take IPv4 too unless
// `v6_only`.
int listen_on(int family, const char* host, bool v6_only = true) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET6) {
    int only = v6_only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  const sockaddr_storage at = address(family, host, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), size_of(at)), 0) << host;
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

int connect_to(int family, const char* host, uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_storage to = address(family, host, port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), size_of(to)), 0) << host;
  return fd;
}

// A connection whose client end belongs to `uid`: a child process takes
// that uid, connects and holds its socket until the parent closes the pipe.
struct ForeignClient {
  pid_t pid = -1;
  int hold = -1;

  ForeignClient(uid_t uid, uint16_t port) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[1]);
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
      char byte;
      while (::read(pipe_fds[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(pipe_fds[0]);
    hold = pipe_fds[1];
  }
  ~ForeignClient() {
    if (hold >= 0) ::close(hold);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// Closes what a case opened, and ends its child.
struct Fds {
  std::vector<int> fds;
  std::unique_ptr<ForeignClient> child;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
  int add(int fd) {
    fds.push_back(fd);
    return fd;
  }
};

TEST(SocketOwner, TheOwnerOfTheOtherEnd) {
  // A listener and a client connected to it; the socket asked about is the
  // server's end unless `client_end`, whose other end is the listener's
  // connection not yet accepted.
  struct Case {
    const char* what;
    int family;
    const char* listen_on;
    const char* client_to;
    int client_family;
    bool v6_only = true;
    bool foreign_client = false;  // the client runs as nobody
    bool client_end = false;
  };
  const std::vector<Case> cases = {
      {"IPv4", AF_INET, "127.0.0.1", "127.0.0.1", AF_INET},
      {"IPv4, a connection the server has not accepted yet", AF_INET, "127.0.0.1", "127.0.0.1",
       AF_INET, true, false, true},
      {"IPv6", AF_INET6, "::1", "::1", AF_INET6},
      {"v4-mapped: a dual-stack listener's connection from IPv4", AF_INET6, "::", "127.0.0.1",
       AF_INET, false},
      {"v4-mapped: an IPv6 client of an IPv4 listener", AF_INET, "127.0.0.1", "::ffff:127.0.0.1",
       AF_INET6},
      {"another user", AF_INET, "127.0.0.1", "127.0.0.1", AF_INET, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreign_client && ::getuid() != 0) {
      GTEST_LOG_(INFO) << "skipped without root: " << c.what;
      continue;
    }
    Fds fds;
    const int listener = fds.add(listen_on(c.family, c.listen_on, c.v6_only));
    int client = -1;
    if (c.foreign_client) {
      fds.child = std::make_unique<ForeignClient>(test::kNobody, port_of(listener));
    } else {
      client = fds.add(connect_to(c.client_family, c.client_to, port_of(listener)));
    }
    if (c.client_end) {
      EXPECT_EQ(tcp_peer_owner(client), ::getuid());
      continue;
    }
    const int served = fds.add(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(served, 0);
    EXPECT_EQ(tcp_peer_owner(served), c.foreign_client ? test::kNobody : ::getuid());
  }
}

TEST(SocketOwner, AClosedClientHasNoOwner) {
  // Once the client has closed its end, the kernel keeps only a stand-in
  // for it in TIME_WAIT, which it reports as owned by uid 0: that is no
  // owner (this process may well be uid 0 itself).
  Fds fds;
  const int listener = fds.add(listen_on(AF_INET, "127.0.0.1"));
  const int client = connect_to(AF_INET, "127.0.0.1", port_of(listener));
  const int served = fds.add(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_EQ(tcp_peer_owner(served), ::getuid());
  ::close(client);
  char byte;
  ASSERT_EQ(::read(served, &byte, 1), 0);  // its FIN is in
  // The client's socket leaves FIN_WAIT1 as soon as our end has acknowledged
  // that FIN.
  EXPECT_TRUE(test::wait_until([&] { return !tcp_peer_owner(served); }, 2s));
}

TEST(SocketOwner, NoSuchSocket) {
  Fds fds;
  const int listener = fds.add(listen_on(AF_INET, "127.0.0.1"));
  const uint16_t port = port_of(listener);
  const int client = fds.add(connect_to(AF_INET, "127.0.0.1", port));
  struct Case {
    const char* what;
    sockaddr_storage local, remote;
  };
  const std::vector<Case> cases = {
      // The kernel's lookup would fall back to the listener on that port.
      {"a pair whose own end is a listening port", address(AF_INET, "127.0.0.1", port),
       address(AF_INET, "127.0.0.1", 9)},
      {"an IPv6 pair nobody holds", address(AF_INET6, "::1", 9), address(AF_INET6, "::1", 10)},
      {"mixed families", address(AF_INET, "127.0.0.1", port_of(client)),
       address(AF_INET6, "::1", port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tcp_socket_owner(c.local, c.remote), std::nullopt);
  }
  // The same client's own pair is found.
  EXPECT_EQ(tcp_socket_owner(address(AF_INET, "127.0.0.1", port_of(client)),
                             address(AF_INET, "127.0.0.1", port)),
            ::getuid());
  EXPECT_EQ(tcp_peer_owner(-1), std::nullopt);
}

}  // namespace
}  // namespace tw
