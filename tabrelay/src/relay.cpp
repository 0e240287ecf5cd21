/*
 * Sets up the relay and keeps it running until the standard-input reader finishes. Three bridges
 * put text into one shared extension queue, which stdout_writer empties, while stdin_reader feeds
 * the three side queues. The reader and the writer report through one Signal on this coroutine's
 * strand. Shutdown follows the reader's end: the bridges are told to stop, the extension queue is
 * closed, and the writer is awaited.
 */
#include "relay.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "bridge.hpp"
#include "browser.hpp"
#include "config.hpp"
#include "debug_server.hpp"
#include "extension.hpp"
#include "relay_log.hpp"

namespace tabrelay {

namespace asio = boost::asio;

asio::awaitable<tw::Result<void>> run_relay(asio::io_context& io, asio::thread_pool& blocking) {
  const RelayUrls urls = relay_urls();
  const std::string id = connection_id();
  // This comes before the first log_info, which would write nothing without a logger. The result
  // is not checked: a relay whose log file cannot be created runs on without a log.
  install_relay_log(relay_log_name(id));
  const std::string browser = detect_browser();
  log_info(fmt::format("[sidecar] Connection ID: {}", id));
  log_info(fmt::format("[sidecar] Browser: {}", browser));

  auto [app_tx, app_rx] = TextChannel::make(kQueueCapacity, kSideQueueBytes);
  auto [solvik_tx, solvik_rx] = TextChannel::make(kQueueCapacity, kSideQueueBytes);
  auto [media_tx, media_rx] = TextChannel::make(kQueueCapacity, kSideQueueBytes);
  auto [extension_tx, extension_rx] = TextChannel::make(kQueueCapacity, kExtensionQueueBytes);

  auto hub = std::make_shared<DebugHub>();
  auto router = std::make_shared<ReplyRouter>();
  auto aborted = std::make_shared<std::atomic<bool>>(false);

  // The lambda captures locals by reference and is called only here, before the first suspension.
  // Each bridge gets its own strand and receiver, and a copy of the extension sender.
  auto start_bridge = [&](const std::string& url, const char* label, AppOrigin origin,
                          TextChannel::Receiver queue) {
    asio::co_spawn(asio::make_strand(io),
                   bridge_to_ws(BridgeParams{url, label, origin, std::move(queue), extension_tx,
                                             hub, id, browser, router, aborted}),
                   asio::detached);
  };
  start_bridge(urls.app, "app", AppOrigin::App, std::move(app_rx));
  start_bridge(urls.solvik, "solvik", AppOrigin::Solvik, std::move(solvik_rx));
  start_bridge(urls.media, "media", AppOrigin::Media, std::move(media_rx));

  if (debug_server_enabled(env_text("SIDE_CAR_DEBUG_WS"))) {
    const std::uint16_t port = parse_debug_port(env_text("DEBUG_WS_PORT"));
    asio::co_spawn(asio::make_strand(io), spawn_debug_ws(port, hub, app_tx), asio::detached);
  }

  // Both ends report back on this coroutine's strand.
  auto executor = co_await asio::this_coro::executor;
  // Both completion handlers are bound to this executor, so the flags they set need no mutex.
  auto finished = Signal::create(executor);
  std::optional<tw::Result<void>> reader_result;
  std::exception_ptr reader_failure;
  bool writer_done = false;

  // The reader holds one thread of the blocking pool for the whole run, which keeps its waits off
  // the io threads. Its state is moved in, so the senders in it are copies separate from the
  // locals here.
  asio::co_spawn(
      blocking,
      [state =
           StdinReaderState{extension_tx, hub, router, app_tx, solvik_tx, media_tx, {}}]() mutable
      -> asio::awaitable<tw::Result<void>> { co_return stdin_reader(std::move(state)); },
      asio::bind_executor(executor, [&](std::exception_ptr failure, tw::Result<void> result) {
        reader_failure = failure;
        reader_result = std::move(result);
        finished->notify();
      }));
  asio::co_spawn(asio::make_strand(io), stdout_writer(std::move(extension_rx), blocking),
                 asio::bind_executor(executor, [&](std::exception_ptr) {
                   // A writer that ended by an exception also counts as done; otherwise the last
                   // wait would not end.
                   writer_done = true;
                   finished->notify();
                 }));

  while (!reader_result) co_await finished->wait();
  if (reader_failure) {
    try {
      std::rethrow_exception(reader_failure);
    } catch (const std::exception& e) {
      co_return tw::fail("stdin reader stopped: {}", e.what());
    } catch (...) {
      co_return tw::fail("stdin reader stopped");
    }
  }
  // An error result, unlike an exception, is only logged. Shutdown then goes on as at the end of
  // input, and the relay returns success.
  if (!*reader_result) {
    log_info(fmt::format("[sidecar] stdin reader error: {}", reader_result->error()));
  }

  // The bridges stop; what is already queued for the extension is written.
  *aborted = true;
  // This must come before the wait for writer_done, which ends only when stdout_writer returns.
  extension_tx.close();
  extension_tx = {};
  app_tx = {};
  solvik_tx = {};
  media_tx = {};
  while (!writer_done) co_await finished->wait();
  co_return tw::Result<void>{};
}

}  // namespace tabrelay
