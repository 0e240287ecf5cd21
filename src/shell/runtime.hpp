// The async runtime: a few worker threads for tasks and a separate pool of
// threads for blocking waits, so a wait never holds up a worker.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <vector>

#include "support/thread.hpp"

namespace tw::shell {

class Runtime {
 public:
  Runtime(unsigned workers = 2, unsigned blocking_threads = 16);
  ~Runtime();  // finishes queued work, then joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker thread. Any thread.
  void spawn(std::function<void()> task) { boost::asio::post(io_, std::move(task)); }
  // Runs `work` on the blocking pool. Any thread.
  void spawn_blocking(std::function<void()> work) { boost::asio::post(pool_, std::move(work)); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<Thread> workers_;
  boost::asio::thread_pool pool_;
};

}  // namespace tw::shell
