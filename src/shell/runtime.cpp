#include "shell/runtime.hpp"

namespace tw::shell {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(boost::asio::make_work_guard(io_)), pool_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  guard_.reset();
  for (std::thread& worker : workers_) worker.join();
  pool_.join();
}

}  // namespace tw::shell
