// Kestrine: reads and drives now-playing sessions through MediaRemote,
// opened by path at load time. Every MediaRemote completion runs on the
// serial queue `g_serialdispatchQueue`; the calling thread waits for it with
// a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mediaremote.h"

namespace kestrine {

// A serial queue: one thread that runs posted work in order. Usable as an
// MRDispatchQueue.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  MRDispatchQueue* dispatch() { return &head_; }
  void async(std::function<void()> work);
  const std::string& label() const { return label_; }

 private:
  struct Head : MRDispatchQueue {
    SerialQueue* owner;
  };
  static void async_entry(MRDispatchQueue* queue, void (*work)(void*), void* arg);
  void run();

  Head head_;
  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;  // guarded by mutex_
};

// The MediaRemote functions, looked up by name; a missing one stays null.
struct MediaRemote {
  void* handle = nullptr;
  std::string path;  // the library file
  decltype(&MRMediaRemoteSendCommand) sendCommand = nullptr;
  decltype(&MRMediaRemoteSetPlaybackSpeed) setPlaybackSpeed = nullptr;
  decltype(&MRMediaRemoteSetElapsedTime) setElapsedTime = nullptr;
  decltype(&MRMediaRemoteSetShuffleMode) setShuffleMode = nullptr;
  decltype(&MRMediaRemoteSetRepeatMode) setRepeatMode = nullptr;
  decltype(&MRMediaRemoteRegisterForNowPlayingNotifications) registerForNowPlayingNotifications =
      nullptr;
  decltype(&MRMediaRemoteUnregisterForNowPlayingNotifications)
      unregisterForNowPlayingNotifications = nullptr;
  decltype(&MRMediaRemoteGetNowPlayingApplicationPID) getNowPlayingApplicationPID = nullptr;
  decltype(&MRMediaRemoteGetNowPlayingClient) getNowPlayingClient = nullptr;
  decltype(&MRMediaRemoteGetNowPlayingInfo) getNowPlayingInfo = nullptr;
  decltype(&MRMediaRemoteGetNowPlayingApplicationIsPlaying) getNowPlayingApplicationIsPlaying =
      nullptr;
  decltype(&MRMediaRemoteGetNowPlayingClients) getNowPlayingClients = nullptr;
  decltype(&MRNowPlayingClientGetBundleIdentifier) nowPlayingClientGetBundleIdentifier = nullptr;
  decltype(&MRNowPlayingClientGetProcessIdentifier) nowPlayingClientGetProcessIdentifier = nullptr;
  decltype(&MRMediaRemoteGetLocalOrigin) getLocalOrigin = nullptr;
  decltype(&MRNowPlayingPlayerPathCreate) nowPlayingPlayerPathCreate = nullptr;
  decltype(&MRMediaRemoteGetNowPlayingInfoForPlayer) getNowPlayingInfoForPlayer = nullptr;
  decltype(&MRMediaRemoteGetPlaybackStateForPlayer) getPlaybackStateForPlayer = nullptr;
  // Asked for where a client answers it; absent on systems without parents.
  decltype(&MRNowPlayingClientGetParentAppBundleIdentifier)
      nowPlayingClientGetParentAppBundleIdentifier = nullptr;

  // Looks a function up by name; null when the library lacks it.
  void* lookup(const char* name) const;
};

extern MediaRemote* g_mediaRemote;
extern SerialQueue* g_serialdispatchQueue;

// The test client's fixed bundle identifier; reads of every app skip it.
inline constexpr const char* kTestClientBundleId = "so.orvane.kestrine.testclient";

// Opens MediaRemote (the folder in KESTRINE_MEDIAREMOTE_FRAMEWORK, else
// MediaRemote.framework beside this library's own framework folder) and
// starts the queue. Returns false when it cannot be opened.
bool init_globals();

// Waits for a set number of completions, at most until a deadline. Shared
// with the completions, so one arriving after a time-out is harmless.
class Group {
 public:
  explicit Group(int pending) : pending_(pending) {}
  void leave();
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  std::mutex mutex;  // also guards what the completions store

 private:
  std::condition_variable done_;
  int pending_;
};

// Wraps a shared object as a completion context; `take` gets it back once.
template <class T>
void* context_of(const std::shared_ptr<T>& object) {
  return new std::shared_ptr<T>(object);
}
template <class T>
std::shared_ptr<T> take(void* context) {
  std::unique_ptr<std::shared_ptr<T>> holder(static_cast<std::shared_ptr<T>*>(context));
  return *holder;
}

// Runs `fn(signal)` on a thread of its own when one of `signals` arrives.
void on_signals(std::initializer_list<int> signals, std::function<void(int)> fn);

}  // namespace kestrine
