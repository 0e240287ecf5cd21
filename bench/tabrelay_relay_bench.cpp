// Round-trip time and throughput of messages from the extension side
// (standard input) through tabrelay to a loopback WebSocket server that
// echoes, and back to standard output; side by side with the same client
// and server over one direct WebSocket. Prints its figures.
//
//   tabrelay_relay_bench [round trips] [throughput messages]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/relay_harness.hpp"

using namespace tabrelay::e2e;

namespace {

struct Figures {
  double median_us = 0;
  double p99_us = 0;
  double per_second = 0;
};

// One side of the comparison: sends a text and receives the echo.
struct Client {
  std::function<void(const std::string&)> send;
  std::function<std::optional<std::string>()> receive;
};

std::string message(int n) {
  return R"({"type":"bench","n":)" + std::to_string(n) + R"(,"pad":")" + std::string(64, 'x') +
         "\"}";
}

Figures measure(const char* name, Client& client, int round_trips, int burst) {
  Figures f;
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(round_trips));
  for (int i = 0; i < round_trips; ++i) {
    const std::string text = message(i);
    const auto start = Clock::now();
    client.send(text);
    auto echo = client.receive();
    const auto end = Clock::now();
    if (!echo || *echo != text) {
      std::fprintf(stderr, "%s: lost or wrong echo at %d\n", name, i);
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  f.median_us = times[times.size() / 2];
  f.p99_us = times[times.size() * 99 / 100];

  const auto start = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < burst; ++i) client.send(message(i));
  });
  for (int i = 0; i < burst; ++i) {
    if (!client.receive()) {
      std::fprintf(stderr, "%s: lost echo in the burst at %d\n", name, i);
      std::exit(1);
    }
  }
  sender.join();
  f.per_second = burst / std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// Echoes every text of `peer` until it goes away.
std::thread echo(std::shared_ptr<Peer> peer) {
  return std::thread([peer] {
    while (auto text = peer->next_text(60s)) {
      if (!peer->send(*text)) break;
    }
  });
}

void print(const char* name, const Figures& f) {
  std::printf("%-8s round trip median %8.1f us  p99 %8.1f us  throughput %9.0f messages/s\n", name,
              f.median_us, f.p99_us, f.per_second);
}

}  // namespace

int main(int argc, char** argv) {
  const int round_trips = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int burst = argc > 2 ? std::atoi(argv[2]) : 50000;
  TestIo io;
  WsServer server(io);

  // Direct: a WebSocket client of the echo server.
  auto direct_peer = connect_client(io, server.port());
  auto direct_echo = echo(server.accept());
  Client direct{[&](const std::string& t) { direct_peer->send(t); },
                [&] { return direct_peer->next_text(); }};
  Figures direct_figures = measure("direct", direct, round_trips, burst);
  direct_peer->close(1000, "");

  // Relay: the same server as the App side of tabrelay (the side whose
  // queue makes standard input wait rather than drop).
  RelayProcess relay({{"APP_WS", server.url()},
                      {"MEDIA_WS", "ws://127.0.0.1:" + std::to_string(free_port())},
                      {"SOLVIK_WS", "ws://127.0.0.1:" + std::to_string(free_port())},
                      {"BRIDGE_BROWSER", "Chrome"}});
  auto relay_peer = server.accept_announced();
  if (!relay_peer || !relay.read_frame()) {
    std::fprintf(stderr, "the relay did not connect\n");
    return 1;
  }
  auto relay_echo = echo(relay_peer);
  Client through{[&](const std::string& t) { relay.send(t); }, [&] { return relay.read_frame(); }};
  Figures relay_figures = measure("relay", through, round_trips, burst);
  relay.close_stdin();
  relay.wait_exit();

  std::printf("%d round trips, then %d messages in a burst; %zu-byte texts\n", round_trips, burst,
              message(0).size());
  print("direct", direct_figures);
  print("relay", relay_figures);
  std::printf("relay adds %.1f us to the median round trip (x%.2f); throughput x%.2f of direct\n",
              relay_figures.median_us - direct_figures.median_us,
              relay_figures.median_us / direct_figures.median_us,
              relay_figures.per_second / direct_figures.per_second);
  direct_echo.join();
  relay_echo.join();
  return 0;
}
