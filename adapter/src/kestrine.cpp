/*
 * Loads the MediaRemote library, keeps its functions in one global table and supplies the
 * threading helpers that requests rely on. init_globals must succeed first, as it sets both
 * globals. A request passes the queue's C-style head to MediaRemote, which hands work back through
 * async_entry; the queue's thread runs it, and the callback's Group::leave wakes the thread
 * blocked in wait_until. Signals take a similar route, from a tiny handler to an ordinary thread.
 */
#include "kestrine.hpp"

#include <dlfcn.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace kestrine {

MediaRemote* g_mediaRemote = nullptr;
SerialQueue* g_serialdispatchQueue = nullptr;

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  // The head is what C code sees of the queue: a function to call and the owner through which
  // async_entry finds its way back.
  head_.async = &SerialQueue::async_entry;
  head_.owner = this;
  // The thread is detached and run never returns, so a queue must live as long as the process.
  // init_globals creates it with new and does not delete it.
  std::thread([this] { run(); }).detach();
}

void SerialQueue::async_entry(MRDispatchQueue* queue, void (*work)(void*), void* arg) {
  // The cast holds only for a pointer to a queue's own head_, so no other MRDispatchQueue may be
  // passed with this function.
  static_cast<Head*>(queue)->owner->async([work, arg] { work(arg); });
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void SerialQueue::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !work_.empty(); });
      // Taken out under the lock but run without it, so a job may itself call async. One thread
      // runs the jobs in order; a job that waits for a later one would hold it up.
      work = std::move(work_.front());
      work_.pop_front();
    }
    work();
  }
}

void* MediaRemote::lookup(const char* name) const {
  // A null handle must not reach dlsym: in glibc it is RTLD_DEFAULT and would search the whole
  // process.
  return handle ? dlsym(handle, name) : nullptr;
}

namespace {

// <dir>/Kestrine.framework/Kestrine finds <dir>/MediaRemote.framework.
std::string service_beside_library() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&init_globals), &info) == 0 || info.dli_fname == nullptr) {
    return "MediaRemote.framework";
  }
  std::string library = info.dli_fname;
  std::string::size_type slash = library.rfind('/');
  // Cuts off two path parts: "/a/Kestrine.framework/Kestrine" leaves "/a/". Without a second slash
  // the result is relative to the working directory.
  if (slash != std::string::npos) slash = library.rfind('/', slash == 0 ? 0 : slash - 1);
  return (slash == std::string::npos ? std::string() : library.substr(0, slash + 1)) +
         "MediaRemote.framework";
}

}  // namespace

bool init_globals() {
  const char* folder = std::getenv("KESTRINE_MEDIAREMOTE_FRAMEWORK");
  // An empty variable counts as unset.
  std::string path =
      (folder && *folder ? std::string(folder) : service_beside_library()) + "/MediaRemote";
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return false;
  auto* mr = new MediaRemote;
  mr->handle = handle;
  mr->path = path;
// A missing symbol leaves its field null and does not fail the start, so callers test a field
// before they use it.
#define KESTRINE_LOOKUP(field, name) \
  mr->field = reinterpret_cast<decltype(mr->field)>(dlsym(handle, name))
  KESTRINE_LOOKUP(sendCommand, "MRMediaRemoteSendCommand");
  KESTRINE_LOOKUP(setPlaybackSpeed, "MRMediaRemoteSetPlaybackSpeed");
  KESTRINE_LOOKUP(setElapsedTime, "MRMediaRemoteSetElapsedTime");
  KESTRINE_LOOKUP(setShuffleMode, "MRMediaRemoteSetShuffleMode");
  KESTRINE_LOOKUP(setRepeatMode, "MRMediaRemoteSetRepeatMode");
  KESTRINE_LOOKUP(registerForNowPlayingNotifications,
                  "MRMediaRemoteRegisterForNowPlayingNotifications");
  KESTRINE_LOOKUP(unregisterForNowPlayingNotifications,
                  "MRMediaRemoteUnregisterForNowPlayingNotifications");
  KESTRINE_LOOKUP(getNowPlayingApplicationPID, "MRMediaRemoteGetNowPlayingApplicationPID");
  KESTRINE_LOOKUP(getNowPlayingClient, "MRMediaRemoteGetNowPlayingClient");
  KESTRINE_LOOKUP(getNowPlayingInfo, "MRMediaRemoteGetNowPlayingInfo");
  KESTRINE_LOOKUP(getNowPlayingApplicationIsPlaying,
                  "MRMediaRemoteGetNowPlayingApplicationIsPlaying");
  KESTRINE_LOOKUP(getNowPlayingClients, "MRMediaRemoteGetNowPlayingClients");
  KESTRINE_LOOKUP(nowPlayingClientGetBundleIdentifier, "MRNowPlayingClientGetBundleIdentifier");
  KESTRINE_LOOKUP(nowPlayingClientGetProcessIdentifier, "MRNowPlayingClientGetProcessIdentifier");
  KESTRINE_LOOKUP(getLocalOrigin, "MRMediaRemoteGetLocalOrigin");
  KESTRINE_LOOKUP(nowPlayingPlayerPathCreate, "MRNowPlayingPlayerPathCreate");
  KESTRINE_LOOKUP(getNowPlayingInfoForPlayer, "MRMediaRemoteGetNowPlayingInfoForPlayer");
  KESTRINE_LOOKUP(getPlaybackStateForPlayer, "MRMediaRemoteGetPlaybackStateForPlayer");
  KESTRINE_LOOKUP(nowPlayingClientGetParentAppBundleIdentifier,
                  "MRNowPlayingClientGetParentAppBundleIdentifier");
#undef KESTRINE_LOOKUP
  g_mediaRemote = mr;
  g_serialdispatchQueue = new SerialQueue("kestrine.serial-dispatch-queue");
  return true;
}

void Group::leave() {
  {
    std::lock_guard lock(mutex);
    // A surplus leave is ignored; below zero the count would no longer equal 0 and waiters would
    // time out.
    if (pending_ > 0) --pending_;
  }
  done_.notify_all();
}

bool Group::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex);
  // True at once if the count is already zero, even when the deadline has passed. The condition
  // also absorbs spurious wake-ups.
  return done_.wait_until(lock, deadline, [this] { return pending_ == 0; });
}

namespace {

sem_t g_signal_sem;
std::atomic<int> g_signal{0};

void on_signal(int signal) {
  g_signal.store(signal);
  sem_post(&g_signal_sem);  // async-signal-safe
}

}  // namespace

void on_signals(std::initializer_list<int> signals, std::function<void(int)> fn) {
  // The semaphore and the thread come before the handlers, so the first signal already has
  // something to post to.
  sem_init(&g_signal_sem, 0, 0);
  std::thread([fn = std::move(fn)] {
    // sem_wait can return early when a signal interrupts it, so it is repeated until it succeeds.
    while (sem_wait(&g_signal_sem) != 0) {
    }
    // Runs on an ordinary thread, where `fn` may take locks and allocate, which a signal handler
    // must not do. It is called once, with the number stored last.
    fn(g_signal.load());
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : signals) sigaction(s, &action, nullptr);
}

}  // namespace kestrine
