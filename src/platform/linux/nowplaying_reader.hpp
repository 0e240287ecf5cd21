// The system now-playing reader: a long-lived "kestrine.pl <framework>
// stream" child whose JSON lines keep the latest state of the current
// now-playing app. Its own thread starts the child, reads the lines and
// restarts the stream when it ends; the state is copied out under a short
// lock (the images are shared), so state() never waits on the reader's work.
//
// The state is known only while a stream runs and has reported: before its
// first line and between a stream's end and the next one's first line the
// reader has no state, so nothing is sent to a current app it only guesses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sources.hpp"
#include "platform/linux/adapter_process.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/thread.hpp"

namespace tunewell {

// Applies one stream line to the running payload: a whole payload
// ("diff": false) replaces it, a diff sets the keys it names and removes
// those given as null. False when the line is not a data message.
bool apply_stream_line(tw::json::Value& payload, std::string_view line);

// The reader's fields from a payload (artwork and icon are not touched):
// the microsecond keys of "--micros" where present, else the seconds ones.
ReaderState reader_fields(const tw::json::Value& payload);

// The stream's command line.
std::vector<std::string> stream_command(const AdapterFiles& files);

class StreamReader final : public NowPlayingReader {
 public:
  // Starts the reading thread, which starts the child. The workspace (may be
  // null) gives the app's display name and icon.
  static tw::Result<std::shared_ptr<StreamReader>> start(AdapterFiles files,
                                                         std::shared_ptr<Workspace> workspace);
  // Stops the child and joins the thread.
  ~StreamReader() override;

  std::optional<ReaderState> state() const override;
  tw::Result<void> send(unsigned command) override;
  tw::Result<void> seek(uint64_t position_us) override;

 private:
  StreamReader(AdapterFiles files, std::shared_ptr<Workspace> workspace);
  void run();
  void read_stream(tw::Child& child);
  void take_line(std::string_view line);
  void forget_state();
  // Sleeps until `until` or the stop; false when stopping.
  bool pause_until(std::chrono::steady_clock::time_point until);

  const AdapterFiles files_;
  const std::shared_ptr<Workspace> workspace_;

  // Reading thread only.
  tw::json::Value payload_;
  std::string artwork_data_;  // Base64 text the current artwork was decoded from
  std::shared_ptr<const Image> artwork_;
  std::optional<int64_t> app_pid_;
  std::optional<RunningApp> app_;
  std::shared_ptr<const Image> app_icon_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<ReaderState> state_;  // guarded by mutex_
  tw::Child* child_ = nullptr;        // guarded by mutex_; the running stream
  bool stopping_ = false;             // guarded by mutex_
  tw::Thread thread_;
};

}  // namespace tunewell
