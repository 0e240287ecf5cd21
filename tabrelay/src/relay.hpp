// The relay's start-up body: configuration, log, queues and tasks, and the
// shutdown once standard input ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/result.hpp"

namespace tabrelay {

inline constexpr std::size_t kQueueCapacity = 256;
// What may wait for the browser, in bytes, besides the count: a writer that
// falls behind holds back the bridges, not the machine's memory.
inline constexpr std::size_t kExtensionQueueBytes = 8 * 1024 * 1024;
// What may wait for one app side, in bytes, besides the count.
inline constexpr std::size_t kSideQueueBytes = 16 * 1024 * 1024;

// Runs until standard input ends. `blocking` carries the standard-input
// reader for the whole run and the frame writes.
boost::asio::awaitable<tw::Result<void>> run_relay(boost::asio::io_context& io,
                                                   boost::asio::thread_pool& blocking);

}  // namespace tabrelay
