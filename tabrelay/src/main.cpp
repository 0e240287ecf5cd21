// tabrelay: the native-messaging host of the companion browser extension.
// Command-line arguments are ignored.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include "relay.hpp"
#include "relay_log.hpp"
#include "support/thread.hpp"

namespace asio = boost::asio;

int main() {
  // A closed standard output is a write error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);

  std::optional<asio::io_context> io;
  std::optional<asio::thread_pool> blocking;
  try {
    io.emplace();
    blocking.emplace(4);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }

  std::optional<tw::Result<void>> result;
  asio::co_spawn(asio::make_strand(*io), tabrelay::run_relay(*io, *blocking),
                 [&](std::exception_ptr failure, tw::Result<void> outcome) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       outcome = tw::Error{e.what()};
                     }
                   }
                   result = std::move(outcome);
                   io->stop();
                 });

  auto work = asio::make_work_guard(*io);
  std::vector<tw::Thread> workers;
  for (int i = 0; i < 2; ++i) {
    auto worker = tw::Thread::start("relay-io", [&] { io->run(); });
    if (!worker) {
      std::fprintf(stderr, "Failed building the Runtime: %s\n", worker.error().c_str());
      std::abort();
    }
    workers.push_back(std::move(*worker));
  }
  for (auto& worker : workers) worker.join();

  tabrelay::flush_relay_log();
  int status = 0;
  if (result && !*result) {
    std::fprintf(stderr, "Error: %s\n", result->error().c_str());
    status = 1;
  }
  std::fflush(stderr);
  // Tasks that are still suspended (aborted bridges, debug clients) are not
  // unwound: the process ends here.
  ::_exit(status);
}
