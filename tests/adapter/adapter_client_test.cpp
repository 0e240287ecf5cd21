// The engine's client of the adapter with a scripted child process and an
// injected clock, and the stream reader's line handling.
#include "platform/macos_clients/adapter_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <future>

#include "common/temp_dir.hpp"
#include "platform/linux/nowplaying_reader.hpp"
#include "platform/macos/adapter_unpack.hpp"
#include "support/log.hpp"

namespace tunewell {
namespace {

// Time stands still until a test moves the public field, so cache ages in these tests are exact.
class FakeClock final : public Clock {
 public:
  Instant now() const override { return at; }
  int64_t wall_ms() const override { return 0; }
  Instant at{};
};

// Answers each run with the next scripted outcome and records the argv.
struct Script {
  std::deque<tw::Result<tw::Finished>> outcomes;
  std::vector<std::vector<std::string>> calls;
  // The runner keeps a pointer to this Script, so the Script must outlive the adapter that holds
  // it; the tests declare it first.
  ProcessRunner runner() {
    return [this](const std::vector<std::string>& argv) -> tw::Result<tw::Finished> {
      // Recorded before the outcome is looked up, so the number of calls also counts runs that
      // have no scripted outcome left.
      calls.push_back(argv);
      if (outcomes.empty()) return tw::Finished{};
      auto next = std::move(outcomes.front());
      outcomes.pop_front();
      return next;
    };
  }
};

// Exit code 0, no signal, the text on standard output.
tw::Result<tw::Finished> ok(std::string out) {
  return tw::Finished{{0, std::nullopt}, std::move(out), ""};
}
// Exit code 1 with the text on standard error only.
tw::Result<tw::Finished> failed(std::string err) {
  return tw::Finished{{1, std::nullopt}, "", std::move(err)};
}

// With a scripted runner these paths are compared only as text in the command line.
const AdapterFiles kFiles{"/t/kestrine.pl", "/t/Kestrine.framework", nullptr};

// Pins the exact arguments and their order for each kind of call. The outcomes are queued in the
// order of the six calls below, and sends accept empty output.
TEST(AdapterClient, CommandLines) {
  Script script;
  script.outcomes = {ok("[]"), ok("[]"), ok(""), ok(""), ok(""), ok("{\"via\":\"clear\"}")};
  KestrineAdapter adapter(kFiles, nullptr, script.runner());
  ASSERT_TRUE(adapter.query("*", false));
  ASSERT_TRUE(adapter.query("com.example.player", true));
  ASSERT_TRUE(adapter.override_send("mpv.instance9", "0", 83.5));
  // A negative position is sent as zero, as the fourth expected command line shows.
  ASSERT_TRUE(adapter.override_send("mpv", "0", -2.5));
  ASSERT_TRUE(adapter.override_command("mpv", 4));
  ASSERT_TRUE(adapter.clear_override());
  using V = std::vector<std::string>;
  const V head{"/usr/bin/perl", "/t/kestrine.pl", "/t/Kestrine.framework"};
  auto with = [&](V rest) {
    V argv = head;
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  };
  // ASSERT rather than EXPECT: the lines below index the calls and would read past the end if one
  // were missing.
  ASSERT_EQ(script.calls.size(), 6u);
  EXPECT_EQ(script.calls[0], with({"get", "--bundle-id=*", "--now", "--no-artwork"}));
  EXPECT_EQ(script.calls[1], with({"get", "--bundle-id=com.example.player", "--now"}));
  EXPECT_EQ(script.calls[2],
            with({"sendto", "0", "--bundle-id=mpv.instance9", "--via=override", "--seek=83.500"}));
  EXPECT_EQ(script.calls[3],
            with({"sendto", "0", "--bundle-id=mpv", "--via=override", "--seek=0.000"}));
  EXPECT_EQ(script.calls[4], with({"sendto", "4", "--bundle-id=mpv", "--via=override"}));
  EXPECT_EQ(script.calls[5], with({"sendto", "0", "--bundle-id=-", "--via=clear"}));
  // A position that is not a number also becomes zero. Others are written with three decimals, so
  // 12.0004 loses its last digit.
  EXPECT_EQ(seek_argument(std::nan("")), "0.000");
  EXPECT_EQ(seek_argument(12.0004), "12.000");
}

// A run that succeeds yields its trimmed standard output. A failed one yields its exit code and
// trimmed standard error, with None in place of the code when a signal ended it. A run that gave
// no exit status keeps the runner's own error after the program's path.
TEST(AdapterClient, OutcomesAndTheirTexts) {
  struct Case {
    tw::Result<tw::Finished> outcome;
    std::string text;
    bool ok;
  } cases[] = {
      {ok("  [1]\n"), "[1]", true},
      {failed("Missing option --bundle-id\n"), "exit Some(1): Missing option --bundle-id", false},
      {tw::Finished{{std::nullopt, 9}, "", " killed "}, "exit None: killed", false},
      {tw::Error{"No such file or directory (os error 2)"},
       "running /usr/bin/perl: No such file or directory (os error 2)", false},
      {tw::Error{"it did not end within 5 s and was stopped"},
       "running /usr/bin/perl: it did not end within 5 s and was stopped", false},
      {ok("bad \xff byte"), "bad \xef\xbf\xbd byte", true},
  };
  for (const auto& c : cases) {
    auto out = adapter_output(c.outcome);
    EXPECT_EQ(out.ok(), c.ok) << c.text;
    EXPECT_EQ(out ? *out : out.error(), c.text);
  }
  // Each undecodable byte gets a replacement character of its own: two for the overlong pair,
  // three for the encoded surrogate. The spaces around the x are inside the text, so trimming
  // leaves them.
  EXPECT_EQ(decode_trimmed("\xc0\xaf x \xed\xa0\x80"),
            "\xef\xbf\xbd\xef\xbf\xbd x \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

// One list may mix both forms. Objects go by key, with the unknown "extra" skipped; arrays go by
// position, so the second element is the parent's identifier and the last the artwork. An empty
// object is a valid client that is not playing.
TEST(AdapterClient, ReadsClientsAsObjectsOrArrays) {
  auto clients = parse_clients(
      R"( [{"bundleIdentifier":"mpv","processIdentifier":812,"playing":true,"title":"T",)"
      R"("duration":200.5,"extra":{"x":1}},)"
      R"(["a","b",7,false,null,null,1.0,2.0,3.0,1.0,"image/png","AAAA"], {}] )");
  ASSERT_TRUE(clients) << clients.error();
  ASSERT_EQ(clients->size(), 3u);
  EXPECT_EQ((*clients)[0].process_identifier, 812);
  EXPECT_TRUE((*clients)[0].playing);
  EXPECT_EQ((*clients)[0].duration, 200.5);
  EXPECT_EQ((*clients)[1].parent_application_bundle_identifier, "b");
  EXPECT_EQ((*clients)[1].artwork_data, "AAAA");
  EXPECT_FALSE((*clients)[2].playing);
  // Only the beginnings are fixed, so the parser can add details after them. For text after the
  // list, just the common prefix is checked.
  const std::pair<const char*, const char*> errors[] = {
      {R"([{"playing":null}])", "reading the adapter's output: invalid type: null"},
      {R"([{"title":"a","title":"b"}])", "reading the adapter's output: duplicate field `title`"},
      {R"([1])", "reading the adapter's output: invalid type: integer `1`, expected struct Client"},
      {R"({})", "reading the adapter's output: invalid type: map"},
      {R"([] x)", "reading the adapter's output: "},
  };
  for (const auto& [text, prefix] : errors) {
    auto bad = parse_clients(text);
    ASSERT_FALSE(bad) << text;
    // rfind with position 0 can match only at the start, so a result of 0 means that the error
    // begins with the prefix.
    EXPECT_EQ(bad.error().rfind(prefix, 0), 0u) << bad.error();
  }
}

// A list only shown may come from a read up to 1.9 s old; a decision's
// read still runs the adapter after 900 ms.
TEST(AdapterClient, ShownListAcceptsAnOlderRead) {
  auto clock = std::make_shared<FakeClock>();
  Script script;
  KestrineAdapter adapter(kFiles, clock, script.runner());
  const std::string one = R"([{"bundleIdentifier":"mpv","processIdentifier":1,"playing":true}])";
  using std::chrono::milliseconds;
  script.outcomes = {ok(one), ok(one), ok(one)};
  EXPECT_EQ(adapter.read_all_clients_to_show().size(), 1u);
  // 1100 ms is past the 900 ms limit of a decision and within the 1900 ms of a shown list, so the
  // same cached list serves the one and not the other.
  clock->at += milliseconds(1100);
  EXPECT_EQ(adapter.read_all_clients_to_show().size(), 1u);
  EXPECT_EQ(script.calls.size(), 1u);
  EXPECT_EQ(adapter.read_all_clients().size(), 1u);
  EXPECT_EQ(script.calls.size(), 2u);
  // The age now counts from the second run, which refreshed the cache for both kinds of read. At
  // exactly 1900 ms the adapter runs again, so the limit itself is already too old.
  clock->at += milliseconds(1900);
  EXPECT_EQ(adapter.read_all_clients_to_show().size(), 1u);
  EXPECT_EQ(script.calls.size(), 3u);
}

// Follows one adapter through a cached read, an invalidating override, a failure and the pause
// after it. The clock moves by hand, so the number of recorded calls shows at each step whether
// the adapter ran.
TEST(AdapterClient, AllAppsReadIsCachedAndBacksOffAfterAFailure) {
  auto clock = std::make_shared<FakeClock>();
  Script script;
  KestrineAdapter adapter(kFiles, clock, script.runner());
  const std::string one = R"([{"bundleIdentifier":"mpv","processIdentifier":1,"playing":true}])";
  using std::chrono::milliseconds;
  script.outcomes = {ok(one)};
  EXPECT_EQ(adapter.read_all_clients().size(), 1u);
  clock->at += milliseconds(500);
  EXPECT_EQ(adapter.read_all_clients().size(), 1u);
  EXPECT_EQ(script.calls.size(), 1u);  // served from the cache
  // The override takes the empty outcome and the read after it takes the list. The clock has not
  // moved, so only the override can have caused that second read.
  script.outcomes = {ok(""), ok(one)};
  ASSERT_TRUE(adapter.override_send("mpv", "2", std::nullopt));
  EXPECT_EQ(adapter.read_all_clients().size(), 1u);
  EXPECT_EQ(script.calls.size(), 3u);  // the override invalidated it
  // Exactly 900 ms after the last read the cache no longer counts as fresh, and the read meets the
  // scripted failure. The old list is not used in its place: the result is empty.
  clock->at += milliseconds(900);
  script.outcomes = {failed("Reading now playing clients timed out")};
  tw::log::Capture log;
  EXPECT_TRUE(adapter.read_all_clients().empty());
  EXPECT_EQ(script.calls.size(), 4u);
  EXPECT_TRUE(
      log.contains("reading every app's now playing session failed: exit Some(1): "
                   "Reading now playing clients timed out"));
  // The clock is put back after each try, so both times count from the failure. Added together
  // they would make 39 s and run past the 30 s pause.
  for (int seconds : {10, 29}) {
    FakeClock at = *clock;
    clock->at += std::chrono::seconds(seconds);
    EXPECT_TRUE(adapter.read_all_clients().empty());
    clock->at = at.at;
  }
  EXPECT_EQ(script.calls.size(), 4u);  // backing off
  // At exactly 30 s the pause is over and the adapter runs a fifth time. This second failure must
  // not add another warning.
  clock->at += std::chrono::seconds(30);
  script.outcomes = {failed("again")};
  EXPECT_TRUE(adapter.read_all_clients().empty());
  EXPECT_EQ(script.calls.size(), 5u);
  size_t warnings = 0;
  for (const auto& line : log.lines()) warnings += line.message.find("failed") != std::string::npos;
  EXPECT_EQ(warnings, 1u);  // once per run
}

// The list waits up to 900 ms in the cache; meanwhile the players that play
// move on.
TEST(AdapterClient, CachedPositionsMoveOnWhileTheyPlay) {
  auto clock = std::make_shared<FakeClock>();
  Script script;
  // One client for each case: a rate other than 1, a paused player, one near its end, and one that
  // reports no position.
  script.outcomes = {ok(R"([
      {"bundleIdentifier":"fast","playing":true,"duration":100,"elapsedTimeNow":10,"playbackRate":1.5},
      {"bundleIdentifier":"paused","playing":false,"duration":100,"elapsedTimeNow":10,"playbackRate":1},
      {"bundleIdentifier":"ending","playing":true,"duration":10.5,"elapsedTimeNow":10,"playbackRate":1},
      {"bundleIdentifier":"timeless","playing":true,"playbackRate":1}])")};
  KestrineAdapter adapter(kFiles, clock, script.runner());
  // No time has passed since the run, so the position comes back as the adapter gave it.
  ASSERT_EQ(adapter.read_all_clients()[0].elapsed_time_now, 10.0);
  clock->at += std::chrono::milliseconds(600);
  auto cached = adapter.read_all_clients();
  EXPECT_EQ(script.calls.size(), 1u);
  ASSERT_EQ(cached.size(), 4u);
  // 0.6 s at rate 1.5 adds 0.9 to the 10 reported.
  EXPECT_DOUBLE_EQ(*cached[0].elapsed_time_now, 10.9);
  EXPECT_DOUBLE_EQ(*cached[1].elapsed_time_now, 10.0);
  // 10 plus 0.6 would be 10.6; the position stops at the duration of 10.5.
  EXPECT_DOUBLE_EQ(*cached[2].elapsed_time_now, 10.5);
  // A missing position stays missing; none is made up from the elapsed time.
  EXPECT_FALSE(cached[3].elapsed_time_now);
}

// A read started at a key's press serves the read at its release: the
// adapter runs once, and not again while the list stays fresh.
TEST(AdapterClient, PrefetchedReadServesTheNextRead) {
  auto clock = std::make_shared<FakeClock>();
  // The runner is called off the test's thread, hence the atomic counter. A prefetch that ran it
  // on the calling thread would wait for the gate for good, since the test opens the gate later.
  std::atomic<int> runs{0};
  // first_run tells the test that the runner has been entered, and gate holds it there. Both are
  // declared outside the adapter's block, so they outlive any run that still uses them.
  std::promise<void> first_run, gate;
  std::shared_future<void> opened = gate.get_future().share();
  const std::string one = R"([{"bundleIdentifier":"mpv","processIdentifier":1,"playing":true}])";
  {
    KestrineAdapter adapter(kFiles, clock, [&](const std::vector<std::string>&) {
      // Only the first run sets the promise; setting it twice would throw.
      if (++runs == 1) first_run.set_value();
      // A shared future, because the second run waits on it too. By then the gate is open and the
      // wait returns at once.
      opened.wait();
      return ok(one);
    });
    adapter.prefetch_all_clients();
    // Without this wait the second prefetch could come before the first run had started, and the
    // test would not show that a run under way is left alone.
    first_run.get_future().wait();
    adapter.prefetch_all_clients();  // one is under way
    gate.set_value();
    // This read gets the list of the prefetched run, so the count stays at 1.
    EXPECT_EQ(adapter.read_all_clients().size(), 1u);
    EXPECT_EQ(runs.load(), 1);
    clock->at += std::chrono::milliseconds(500);
    adapter.prefetch_all_clients();  // still fresh a moment later
    EXPECT_EQ(adapter.read_all_clients().size(), 1u);
    EXPECT_EQ(runs.load(), 1);
    // The list is now 800 ms old, still within the 900 ms of a read. The prefetch runs the adapter
    // all the same, because the list would be too old when the key is released.
    clock->at += std::chrono::milliseconds(300);
    adapter.prefetch_all_clients();  // stale by the time it is needed
  }
  // Checked after the block, once the adapter is destroyed: the test relies on the last prefetch
  // having run by then.
  EXPECT_EQ(runs.load(), 2);
}

// A successful run's words on standard error (a player left out of a read)
// are logged once per text.
TEST(AdapterClient, NotesOfSuccessfulRunsAreLoggedOnce) {
  // The three runs succeed with the same words on standard error. Each query runs the adapter, so
  // a single log line comes from remembering the text and not from a cached read.
  Script script;
  for (int i = 0; i < 3; ++i) {
    script.outcomes.push_back(
        tw::Finished{{0, std::nullopt}, "[]", "Left out frozen: no answer\n"});
  }
  KestrineAdapter adapter(kFiles, nullptr, script.runner());
  tw::log::Capture log;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(adapter.query("*", false));
  size_t notes = 0;
  // The logged message is the trimmed text, without the line break that the run wrote.
  for (const auto& line : log.lines()) notes += line.message == "Left out frozen: no answer";
  EXPECT_EQ(notes, 1u);
}

// A diff changes only the keys it names: playing turns false, a null artist is removed, and the
// title and times stay from the whole payload.
TEST(StreamReader, AppliesWholePayloadsAndDiffs) {
  tw::json::Value payload;
  ASSERT_TRUE(apply_stream_line(
      payload, R"({"type":"data","diff":false,"payload":{"bundleIdentifier":"mpv",)"
               R"("processIdentifier":5,"playing":true,"title":"T","artist":"A",)"
               R"("duration":120.0,"elapsedTime":3.5}})"));
  ASSERT_TRUE(apply_stream_line(
      payload, R"({"type":"data","diff":true,"payload":{"playing":false,"artist":null}})"));
  // Lines of another type and lines that are not JSON return false and leave the payload as it
  // was, which the fields read below confirm.
  EXPECT_FALSE(apply_stream_line(payload, R"({"type":"other","payload":{}})"));
  EXPECT_FALSE(apply_stream_line(payload, "not json"));
  ReaderState s = reader_fields(payload);
  EXPECT_EQ(s.bundle_id, "mpv");
  EXPECT_EQ(s.title, "T");
  EXPECT_EQ(s.artist, std::nullopt);
  EXPECT_EQ(s.playing, false);
  EXPECT_EQ(s.duration_seconds, 120.0);
  EXPECT_EQ(s.elapsed_seconds, 3.5);
  // A whole payload replaces everything, an empty one means no app.
  ASSERT_TRUE(apply_stream_line(payload, R"({"type":"data","diff":false,"payload":{}})"));
  EXPECT_TRUE(payload.as_object().empty());
}

}  // namespace
}  // namespace tunewell

namespace tunewell {
namespace {

// Covers a first unpacking, a second one into the same folder, and the folders that are turned
// down. The last part looks at the images built into the program.
TEST(AdapterUnpack, WritesTheFilesAndRefusesAFolderThatIsNotOurs) {
  const tw::test::TempDir temp("tw-unpack");
  const std::filesystem::path& base = temp.path();
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because the pointer from getenv may no longer be valid once the variable is removed.
  std::string saved_value = saved ? saved : "";
  unsetenv("XDG_RUNTIME_DIR");  // a shared temporary folder

  auto files = unpack_adapter(base / "ovn-kestrine-1", "library bytes", "script bytes");
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->script, base / "ovn-kestrine-1" / "kestrine.pl");
  EXPECT_EQ(files->framework, base / "ovn-kestrine-1" / "Kestrine.framework");
  struct stat st {};
  ASSERT_EQ(stat((files->framework / "Kestrine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // "library bytes" is 13 characters long.
  EXPECT_EQ(st.st_size, 13);
  ASSERT_EQ(stat((base / "ovn-kestrine-1").c_str(), &st), 0);
  // Only the owner may enter the folder, while the library inside it is readable and executable
  // for all.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Again: the files are overwritten.
  ASSERT_TRUE(unpack_adapter(base / "ovn-kestrine-1", "new", "script"));
  ASSERT_EQ(stat((files->framework / "Kestrine").c_str(), &st), 0);
  // Three bytes, the length of "new": the old 13 bytes are cut off, not just written over at the
  // start.
  EXPECT_EQ(st.st_size, 3);

  // A folder of another user, or a link, is refused.
  const auto theirs = base / "ovn-kestrine-2";
  ASSERT_EQ(mkdir(theirs.c_str(), 0777), 0);
  // Giving a folder to another user needs root, so this part is left out in other runs.
  if (getuid() == 0) {
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    auto refused = unpack_adapter(theirs, "x", "y");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "unpacking kestrine: " + theirs.string() + " belongs to another user");
  }
  const auto link = base / "ovn-kestrine-3";
  // The link leads to a real folder and is still refused, so the check looks at the link itself
  // and not at its target.
  ASSERT_EQ(symlink(theirs.c_str(), link.c_str()), 0);
  auto linked = unpack_adapter(link, "x", "y");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "unpacking kestrine: " + link.string() + " is not a folder");

  // The built-in files are there.
  EXPECT_GT(kestrine_library_image().size(), 10000u);
  // The literal is split after the first byte because E is a hexadecimal digit and would otherwise
  // be read as part of the escape.
  EXPECT_EQ(kestrine_library_image().substr(0, 4),
            "\x7f"
            "ELF");
  EXPECT_EQ(kestrine_script().substr(0, 15), "#!/usr/bin/perl");

  // Puts the variable back for the tests that follow in this process; one that was not set before
  // stays unset.
  if (saved) setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
}

}  // namespace
}  // namespace tunewell
