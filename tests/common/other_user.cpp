/*
 * Runs a small bash client under another uid through setpriv and returns what the server wrote
 * back.
 */
#include "common/other_user.hpp"

#include <fmt/format.h>
#include <stdio.h>

namespace tw::test {

std::optional<std::string> opening_answer_as(uid_t uid, unsigned short port) {
  const std::string script = fmt::format(
      "trap '' PIPE; exec 3<>/dev/tcp/127.0.0.1/{} || exit 2; "
      "printf 'GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: Upgrade\\r\\nUpgrade: "
      "websocket\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n"
      "Sec-WebSocket-Version: 13\\r\\n\\r\\n' >&3 2>/dev/null; "
      "timeout 5 cat <&3 2>/dev/null; exit 0",
      port);
  const std::string command = fmt::format(
      "setpriv --reuid={0} --regid={0} --clear-groups bash -c \"{1}\" 2>&1", uid, script);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string answer;
  char chunk[256];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) answer.append(chunk, n);
  // The script exits 2 when it can't connect and 0 after a refused write or the 5 s timeout, so a
  // nonzero status here means no client or no connection.
  if (::pclose(pipe) != 0) return std::nullopt;
  return answer;
}

}  // namespace tw::test
