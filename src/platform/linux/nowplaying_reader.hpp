// The system now-playing reader: a long-lived "kestrine.pl <framework>
// stream" child whose JSON lines keep the latest state of the current
// now-playing app. Its own thread reads the lines; the state is copied out
// under a short lock, so state() never waits on the reader's work.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sources.hpp"
#include "platform/macos/adapter_unpack.hpp"
#include "support/json.hpp"
#include "support/thread.hpp"

namespace tunewell {

// Applies one stream line to the running payload: a whole payload
// ("diff": false) replaces it, a diff sets the keys it names and removes
// those given as null. False when the line is not a data message.
bool apply_stream_line(tw::json::Value& payload, std::string_view line);

// The reader's fields from a payload (artwork and icon are not touched).
ReaderState reader_fields(const tw::json::Value& payload);

class StreamReader final : public NowPlayingReader {
 public:
  // Starts the child and its reading thread. The workspace (may be null)
  // gives the app's display name and icon.
  static tw::Result<std::shared_ptr<StreamReader>> start(AdapterFiles files,
                                                         std::shared_ptr<Workspace> workspace);
  ~StreamReader() override;

  std::optional<ReaderState> state() const override;
  bool send(unsigned command) override;
  void seek(uint64_t position_us) override;

 private:
  StreamReader(AdapterFiles files, std::shared_ptr<Workspace> workspace);
  void run();
  void take_line(std::string_view line);

  const AdapterFiles files_;
  const std::shared_ptr<Workspace> workspace_;

  // Reading thread only.
  tw::json::Value payload_;
  std::string artwork_data_;  // Base64 text the current artwork was decoded from
  std::optional<Image> artwork_;
  std::optional<int64_t> app_pid_;
  std::optional<RunningApp> app_;
  std::optional<Image> app_icon_;

  mutable std::mutex mutex_;
  std::optional<ReaderState> state_;  // guarded by mutex_
  int child_pid_ = -1;                // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
  tw::Thread thread_;
};

}  // namespace tunewell
