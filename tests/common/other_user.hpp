// A client of another user, for tests that check a local server serves only
// the user it runs as. Needs root (to take the other uid).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tw::test {

// The user tests take as "another user".
inline constexpr uid_t kNobody = 65534;

// Sends a WebSocket opening request to 127.0.0.1:`port` from a client that
// runs as `uid`, and gives every byte the server answers until it closes
// the connection, or for 5 s at most: "" when the server closed it without
// a word. None when the client could not run or connect.
std::optional<std::string> opening_answer_as(uid_t uid, unsigned short port);

}  // namespace tw::test
