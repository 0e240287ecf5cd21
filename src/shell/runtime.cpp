/*
 * Runs the workers on one shared io_context, kept alive by a guard while idle.
 */
#include "shell/runtime.hpp"

#include "support/log.hpp"

namespace tw::shell {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(boost::asio::make_work_guard(io_)), pool_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) {
    auto worker = Thread::start("runtime-worker", [this] { io_.run(); });
    if (!worker) fatal("failed to spawn thread: " + worker.error());
    workers_.push_back(std::move(*worker));
  }
}

Runtime::~Runtime() {
  // Without this reset, run() would never return and the joins below would hang.
  guard_.reset();
  for (Thread& worker : workers_) worker.join();
  pool_.join();
}

}  // namespace tw::shell
