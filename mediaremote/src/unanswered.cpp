#include "unanswered.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "bus.hpp"
#include "user_state.hpp"

namespace mr {

namespace {

constexpr const char* kStem = "unanswered";

// One player that did not answer: its bus name and the unique name of the
// connection that owned it then.
struct Mark {
  std::string name;
  std::string owner;
  bool operator==(const Mark&) const = default;
};

// The unique name that owns `name` now; empty when none does.
std::string name_owner(sd_bus* bus, const std::string& name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string owner;
  const char* text = nullptr;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s",
                         name.c_str()) >= 0 &&
      sd_bus_message_read(reply, "s", &text) >= 0 && text) {
    owner = text;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return owner;
}

std::vector<Mark> parse(const std::vector<std::string>& lines) {
  std::vector<Mark> marks;
  for (const auto& line : lines) {
    std::istringstream in(line);
    Mark mark;
    if (in >> mark.name >> mark.owner) marks.push_back(std::move(mark));
  }
  return marks;
}

// The marks as the file holds them, read again only when the file changed.
struct Cached {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  std::vector<Mark> marks;
};

const std::vector<Mark>& load(const std::string& path) {
  static auto* cached = new Cached;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    *cached = Cached{};
    return cached->marks;
  }
  if (cached->path != path || cached->dev != st.st_dev || cached->ino != st.st_ino ||
      cached->size != st.st_size || cached->mtime.tv_sec != st.st_mtim.tv_sec ||
      cached->mtime.tv_nsec != st.st_mtim.tv_nsec) {
    *cached = Cached{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, parse(read_lines(path))};
  }
  return cached->marks;
}

// Changes the marks under a lock that every process takes for it, keeps
// only those whose connection still owns its name, and tells the watchers
// when something changed.
void update(sd_bus* bus, const std::function<void(std::vector<Mark>&)>& change) {
  const std::string path = state_file(bus, kStem);
  if (path.empty()) return;
  const std::string lock_path = path + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return;
  ::flock(lock, LOCK_EX);
  const std::vector<Mark> before = parse(read_lines(path));
  std::vector<Mark> after = before;
  change(after);
  std::erase_if(after, [&](const Mark& mark) { return name_owner(bus, mark.name) != mark.owner; });
  if (after != before) {
    std::string text;
    for (const auto& mark : after) text += mark.name + " " + mark.owner + "\n";
    write_file(path, text);
  }
  ::close(lock);
  if (after != before) announce_players_change(bus);
}

// Questions on their way to marked players. Bus thread only.
std::set<std::string>& asking() {
  static auto* owners = new std::set<std::string>;
  return *owners;
}

struct Question {
  sd_bus* bus;
  Mark mark;
};

void ask(sd_bus* bus, const Mark& mark);

int on_answer(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  std::unique_ptr<Question> question(static_cast<Question*>(userdata));
  asking().erase(question->mark.owner);
  if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NO_REPLY)) {
    // Still no answer (or the player has gone): asked again while marked.
    (void)unanswered(question->bus, question->mark.name);
    return 0;
  }
  // Any answer, an error too, says the player serves its bus again.
  update(question->bus, [&](std::vector<Mark>& marks) { std::erase(marks, question->mark); });
  return 0;
}

// Keeps one question on its way to the player, with the bus's own time-out:
// the answer comes as soon as the player serves its bus again, whenever
// that is.
void ask(sd_bus* bus, const Mark& mark) {
  if (!Worker::get().watching() || !asking().insert(mark.owner).second) return;
  sd_bus_message* message = nullptr;
  int r =
      sd_bus_message_new_method_call(bus, &message, mark.owner.c_str(), "/org/mpris/MediaPlayer2",
                                     "org.freedesktop.DBus.Properties", "Get");
  if (r >= 0)
    r = sd_bus_message_append(message, "ss", "org.mpris.MediaPlayer2.Player", "PlaybackStatus");
  auto* question = new Question{bus, mark};
  if (r >= 0) r = sd_bus_call_async(bus, nullptr, message, on_answer, question, 0);
  sd_bus_message_unref(message);
  if (r < 0) {
    delete question;
    asking().erase(mark.owner);
  }
}

}  // namespace

bool unanswered(sd_bus* bus, const std::string& name) {
  if (!bus) return false;
  const std::vector<Mark>& marks = load(state_file(bus, kStem));
  auto it =
      std::find_if(marks.begin(), marks.end(), [&](const Mark& mark) { return mark.name == name; });
  if (it == marks.end()) return false;
  const Mark mark = *it;
  if (name_owner(bus, name) == mark.owner) {
    ask(bus, mark);
    return true;
  }
  // Gone, or a new player under the name: dropped.
  update(bus, [](std::vector<Mark>&) {});
  return false;
}

void note_unanswered(sd_bus* bus, const std::string& name) {
  if (!bus) return;
  const std::string owner = name_owner(bus, name);
  if (owner.empty()) return;
  update(bus, [&](std::vector<Mark>& marks) {
    std::erase_if(marks, [&](const Mark& mark) { return mark.name == name; });
    marks.push_back({name, owner});
  });
}

}  // namespace mr
