// Devices of the devices/ folder: the files as devices, each device fetched
// on its own, backing off while it fails, every reading it served in its own
// data log exactly once, and a stop that no device can hold.
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "app/DeviceFiles.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/TestSeams.h"
#include "poll/DeviceHub.h"
#include "poll/DeviceWatch.h"
#include "support/EventWait.h"
#include "support/HttpLimits.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;
using TClock = std::chrono::steady_clock;

namespace {

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The records of a data log: channel and datum of each.
std::vector<std::pair<int, std::string>> Records(const std::string& log) {
  std::vector<std::pair<int, std::string>> out;
  static const std::regex record(R"(^[0-9]{2}[1-9a-c][0-9]{2}[a-x][0-9]{2},\s*([0-9]+),\s*([^,]+),\s*[0-9]+\r?$)");
  std::istringstream in(Read(log));
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_match(line, m, record)) out.emplace_back(std::stoi(m[1]), m[2]);
  return out;
}

TDeviceSettings Device(const std::string& name, const std::string& address, int every = 1) {
  TDeviceSettings d;
  d.name = name;
  d.ipAddr = address;
  d.page = "status.json";
  d.everySeconds = every;
  TIniFile ini("/nonexistent");
  ini.WriteString("Channels", "Read 2", "json:/n");
  ini.WriteString("Channels", "Name 2", "Count");
  d.channels = ReadChannelsSettings(ini);
  return d;
}

// A device's results as its thread sends them.
struct TResults {
  std::mutex mutex;
  std::vector<TDeviceResult> results;
  std::function<void(TDeviceResult)> Sink() {
    return [this](TDeviceResult r) {
      std::lock_guard lock(mutex);
      results.push_back(std::move(r));
    };
  }
  size_t Fetches() {
    std::lock_guard lock(mutex);
    return std::count_if(results.begin(), results.end(), [](const TDeviceResult& r) { return r.reading.tried; });
  }
  std::vector<std::string> Notes() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : results)
      for (const auto& n : r.notes) out.push_back(n.text);
    return out;
  }
};

class Devices : public ::testing::Test {
protected:
  void SetUp() override {
    start_ = WorkDir();
    SetWorkDir(dir.path());
    SetDeviceSecondMsForTests(100);
  }
  void TearDown() override {
    SetDeviceSecondMsForTests(0);
    SetWorkDir(start_);
  }
  TempDir dir;
  std::string start_;
  TStallLimit stall{400};
};

}  // namespace

TEST(DeviceBackoff, TwiceTheIntervalAfterThreeFailuresDoublingToTheCap) {
  struct TCase {
    int every, failures, asking;
  };
  const TCase cases[] = {
      {6, 0, 6},    {6, 2, 6},     {6, 3, 12},   {6, 4, 24},    {6, 5, 48},  {6, 6, 60},
      {6, 50, 60},  {60, 3, 120},  {60, 4, 240}, {60, 5, 300},  {60, 9, 300}, {1, 4, 4},
      {1, 7, 10},   {600, 3, 600}, {86400, 9, 86400},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(AskingSeconds(c.every, c.failures), c.asking) << "every " << c.every << ", " << c.failures << " failures";
}

TEST(DeviceNames, LettersDigitsDashAndUnderscoreUpTo32) {
  for (const char* good : {"freezer", "Weather-Station_2", "a", "12345678901234567890123456789012"})
    EXPECT_TRUE(IsDeviceName(good)) << good;
  for (const char* bad : {"", "bad name", "x.y", "../up", "kühl", "123456789012345678901234567890123", "a/b"})
    EXPECT_FALSE(IsDeviceName(bad)) << bad;
}

TEST(DeviceFiles, EachBadFileIsSaidWithItsFileAndKeyAndTheOthersRun) {
  TempDir dir;
  const std::string devices = dir.file("devices");
  std::filesystem::create_directory(devices);
  const std::string good = "[MainElements]\nIPAddr=127.0.0.1:9\nEvery=30\n[Channels]\nRead 2=json:/t\nName 2=T\n";
  Write(devices + "/freezer.ini", good);
  Write(devices + "/bad name.ini", good);
  Write(devices + "/slow.ini", "[MainElements]\nIPAddr=127.0.0.1:9\nEvery=0\n");
  Write(devices + "/never.ini", "[MainElements]\nIPAddr=127.0.0.1:9\nEvery=86401\n");
  Write(devices + "/words.ini", "[MainElements]\nIPAddr=127.0.0.1:9\nEvery=often\n");
  Write(devices + "/Freezer.ini", good);
  Write(devices + "/main.ini", good);
  Write(devices + "/noaddress.ini", "[MainElements]\nPage=x.htm\n");
  Write(devices + "/badchannel.ini", "[MainElements]\nIPAddr=127.0.0.1:9\n[Channels]\nRead 3=regex:(\n");
  Write(dir.file("elsewhere.ini"), good);
  ASSERT_EQ(::symlink(dir.file("elsewhere.ini").c_str(), (devices + "/linked.ini").c_str()), 0);
  std::filesystem::create_directory(devices + "/folder.ini");
  ASSERT_EQ(::mkfifo((devices + "/pipe.ini").c_str(), 0600), 0);
  Write(devices + "/notes.txt", "not a device");

  const TDeviceFiles files = ReadDeviceFiles(devices);
  EXPECT_TRUE(files.folderPresent);
  std::vector<std::string> names;
  for (const TDeviceSettings& d : files.devices) names.push_back(d.name);
  // Freezer.ini sorts before freezer.ini and keeps the name.
  EXPECT_EQ(names, (std::vector<std::string>{"Freezer", "badchannel"}));
  const auto said = [&files](const std::string& file, const std::string& what) {
    for (const std::string& p : files.problems)
      if (p.starts_with("devices/" + file + ": ") && p.find(what) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(said("bad name.ini", "no device name"));
  EXPECT_TRUE(said("slow.ini", "[MainElements] Every: \"0\""));
  EXPECT_TRUE(said("never.ini", "[MainElements] Every: \"86401\""));
  EXPECT_TRUE(said("words.ini", "[MainElements] Every: \"often\""));
  EXPECT_TRUE(said("freezer.ini", "only in case"));
  EXPECT_TRUE(said("main.ini", "the device of the settings file"));
  EXPECT_TRUE(said("noaddress.ini", "[MainElements] IPAddr"));
  EXPECT_TRUE(said("badchannel.ini", "[Channels] Read 3"));
  EXPECT_TRUE(said("linked.ini", "a link"));
  EXPECT_TRUE(said("folder.ini", "not a plain file"));
  EXPECT_TRUE(said("pipe.ini", "not a plain file"));
  for (const std::string& p : files.problems) EXPECT_EQ(p.find("notes.txt"), std::string::npos) << p;
  // The device with a bad channel runs without it.
  EXPECT_TRUE(files.devices[1].channels.channels.empty());
  EXPECT_EQ(files.devices[0].everySeconds, 30);
}

TEST(DeviceFiles, NoFolderNoDevices) {
  TempDir dir;
  const TDeviceFiles files = ReadDeviceFiles(dir.file("devices"));
  EXPECT_FALSE(files.folderPresent);
  EXPECT_TRUE(files.devices.empty());
  EXPECT_TRUE(files.problems.empty());
  EXPECT_EQ(DevicesFolderOf("/home/ann/.config/tavlo/Tavloini.txt"), "/home/ann/.config/tavlo/devices");
}

TEST(DevicePage, ChannelOneFromTheFormatCodeAndNamedChannelsInChannelOrder) {
  TDeviceSettings d = Device("lab", "127.0.0.1:9");
  const std::string page = "a\r\nb\r\nc\r\nd\r\n<!--NeXtLiNe4QRXdf001-->\r\nABCD0128-22010,021.48,065.23\r\n";
  TPageNotes notes;
  const TCycleReading plain = ReadDevicePage(d, page, Now(), 7, &notes);
  // A page with the format code is cut as the first device's is; the JSON
  // channel fails on a page that is no JSON.
  ASSERT_EQ(plain.channels.size(), 2u);
  EXPECT_EQ(plain.channels[0].channel, 1);
  EXPECT_TRUE(plain.channels[0].ok);
  EXPECT_EQ(plain.channels[0].value, "-2201");
  EXPECT_EQ(plain.channels[0].dataTypeCode, 1);
  EXPECT_TRUE(plain.hasFields);
  EXPECT_EQ(plain.fieldTenths1, 214);
  EXPECT_EQ(plain.fieldTenths2, 652);
  EXPECT_EQ(plain.channels[1].channel, 2);
  EXPECT_FALSE(plain.channels[1].ok);
  EXPECT_EQ(plain.recordLines.size(), 1u);
  EXPECT_FALSE(notes.noFmtCode);

  const TCycleReading json = ReadDevicePage(d, "{\"n\": 17.25}", Now(), 8, &notes);
  EXPECT_TRUE(notes.noFmtCode);
  ASSERT_EQ(json.channels.size(), 1u);
  EXPECT_EQ(json.channels[0].value, "17.25");
  EXPECT_DOUBLE_EQ(json.channels[0].number, 17.25);
  ASSERT_EQ(json.recordLines.size(), 1u);
  EXPECT_NE(json.recordLines[0].find(",2,17.25,"), std::string::npos) << json.recordLines[0];
  EXPECT_FALSE(json.failure);

  EXPECT_TRUE(notes.rounded.empty());

  // A double with 17 significant digits is logged rounded, with what to say.
  TPageNotes longNotes;
  const TCycleReading longer = ReadDevicePage(d, "{\"n\": 557.33000000000004}", Now(), 8, &longNotes);
  ASSERT_EQ(longer.recordLines.size(), 1u);
  EXPECT_NE(longer.recordLines[0].find(",2,557.330000000000,"), std::string::npos) << longer.recordLines[0];
  ASSERT_EQ(longNotes.rounded.size(), 1u);
  EXPECT_EQ(longNotes.rounded[0].first, 2);
  EXPECT_EQ(longNotes.rounded[0].second, "channel 2 (Count): 557.33000000000004 has more than 15 significant digits; "
                                         "logged as 557.330000000000");

  const TCycleReading none = ReadDevicePage(d, "{\"m\": 1}", Now(), 9, nullptr);
  EXPECT_FALSE(none.Recorded());
  EXPECT_EQ(none.failure, TFetchFailure::Decode);
  EXPECT_EQ(FailedChannelsText(none), "channel 2 (Count): no such JSON member");
}

TEST_F(Devices, AFailingDeviceThinsOutToTheCapAndComesBackAtTheFirstGoodAnswer) {
  std::mutex mutex;
  std::vector<TClock::time_point> asked;
  std::atomic<bool> good{false};
  TLoopbackServer server([&](const std::string&) {
    std::lock_guard lock(mutex);
    asked.push_back(TClock::now());
    return good ? TLoopbackServer::response(200, "{\"n\": 1}") : TLoopbackServer::response(503, "busy");
  });
  TResults results;
  TDeviceWatch watch(Device("pump", server.url("")), 0, 1);
  watch.Start(results.Sink());
  // Intervals of 100 ms: 1, 1, then 2, 4, 8 and the cap of 10.
  ASSERT_TRUE(WaitFor([&] { return results.Fetches() >= 8; }, 8000));
  good = true;
  const size_t failed = results.Fetches();
  ASSERT_TRUE(WaitFor([&] { return results.Fetches() >= failed + 4; }, 4000));
  watch.RequestStop();
  ASSERT_TRUE(watch.WaitStopped(TClock::now() + std::chrono::seconds(1)));
  // The pace the device stood at after each fetch, in its seconds: the
  // failures thin out, the first good answer (the ninth fetch) brings the
  // interval back.
  std::vector<int> asking;
  {
    std::lock_guard lock(results.mutex);
    for (const TDeviceResult& r : results.results)
      if (r.reading.tried) asking.push_back(r.view.askingSeconds);
  }
  const std::vector<int> expected{1, 1, 2, 4, 8, 10, 10, 10, 1, 1, 1};
  ASSERT_GE(asking.size(), expected.size());
  EXPECT_EQ(std::vector<int>(asking.begin(), asking.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  // And the device was asked at that pace: each request on the schedule
  // counted from the first (a late fetch does not push the later ones back),
  // never early, late by no more than a loaded machine makes it.
  std::lock_guard lock(mutex);
  ASSERT_GE(asked.size(), expected.size() + 1);
  double due = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    due += expected[i];
    const double at = std::chrono::duration<double>(asked[i + 1] - asked[0]).count() * 10;
    EXPECT_GE(at, due - 0.3) << "request " << i + 1;
    EXPECT_LE(at, due + 3) << "request " << i + 1;
  }
  const std::vector<std::string> notes = results.Notes();
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                          [](const std::string& n) { return n == "pump: no answer 3 times; asking every 2 s until it answers"; }),
            1);
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                          [](const std::string& n) { return n == "pump: answers again; asking every 1 s"; }),
            1);
}

// A device that answers only now and then is one trouble until it has
// answered for ten minutes: its failures are over only then, said once with
// their count. Each fetch is a minute of the clock.
TEST_F(Devices, FailuresAreOverOnlyAfterTenMinutesOfAnswers) {
  std::atomic<int> served{0};
  const TDateTime base(QDate(2026, 12, 14), QTime(13, 0));
  SetClockForTests([&] { return base.addSecs(60 * served.load()); });
  // Four of five fail for ten minutes, then every one is good.
  TLoopbackServer server([&](const std::string&) {
    const int n = served++;
    return n < 10 && n % 5 != 4 ? TLoopbackServer::response(503, "busy") : TLoopbackServer::response(200, "{\"n\": 1}");
  });
  TResults results;
  TDeviceWatch watch(Device("pump", server.url("")), 0, 1);
  watch.Start(results.Sink());
  ASSERT_TRUE(WaitFor([&] { return results.Fetches() >= 24; }, 20000));
  watch.RequestStop();
  ASSERT_TRUE(watch.WaitStopped(TClock::now() + std::chrono::seconds(1)));
  SetClockForTests(nullptr);
  std::vector<int> overAt;
  std::vector<std::string> back;
  {
    std::lock_guard lock(results.mutex);
    for (size_t i = 0; i < results.results.size(); ++i) {
      if (!results.results[i].over.empty()) overAt.push_back(static_cast<int>(i));
      for (const TDeviceNote& n : results.results[i].notes)
        if (n.text.find("answers again: no failed fetch") != std::string::npos) back.push_back(n.text);
    }
  }
  // The last failure at the 9th fetch, answers from the 10th: over at the 20th.
  ASSERT_EQ(overAt.size(), 1u);
  EXPECT_EQ(results.results[static_cast<size_t>(overAt[0])].reading.time, base.addSecs(60 * 19));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], "pump: answers again: no failed fetch for 10 min; 8 fetches failed from 2026-12-14 13:00:00 to "
                     "2026-12-14 13:08:00");
}

TEST_F(Devices, EveryReadingServedIsInItsOwnLogExactlyOnce) {
  std::atomic<int> served{0};
  TLoopbackServer server([&](const std::string&) {
    return TLoopbackServer::response(200, "{\"n\": " + std::to_string(++served) + "}");
  });
  TResults results;
  {
    TDeviceWatch watch(Device("counter", server.url("")), 0, 1);
    watch.Start(results.Sink());
    // Past the 30 lines of a flush, so that the log has some and the close
    // writes the rest.
    ASSERT_TRUE(WaitFor([&] { return served >= 45; }, 10000));
    watch.RequestStop();
    ASSERT_TRUE(watch.WaitStopped(TClock::now() + std::chrono::seconds(1)));
  }
  const auto records = Records(dir.file("counter/DtLgTavlo.txt"));
  // The stop may abandon the fetch under way, whose answer the server had
  // counted already; every answer that came back is logged once, in order.
  ASSERT_LE(static_cast<int>(records.size()), served.load());
  ASSERT_GE(static_cast<int>(records.size()) + 1, served.load());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].first, 2);
    EXPECT_EQ(records[i].second, std::to_string(i + 1));
  }
  // The journal holds nothing the log lacks, and the log begins as the
  // first device's does.
  const std::string pending = Read(dir.file("counter/DtLgTavlo.txt.pending"));
  EXPECT_EQ(pending.find(",2,"), std::string::npos);
  const std::string log = Read(dir.file("counter/DtLgTavlo.txt"));
  EXPECT_TRUE(log.starts_with("DtLgTavlo.txt did not exist when\r\n")) << log.substr(0, 60);
  EXPECT_NE(log.find("Channel 2: Count, , json:/n\r\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.file("counter/TmpFrmWeb.txt")));
}

// A device's data log that cannot be written: its lines are kept, and the
// words say where they are (the device has no pane; its lines wait in memory).
TEST_F(Devices, ALogThatCannotBeWrittenSaysItsLinesWaitInTheJournalAndInMemory) {
  std::atomic<int> served{0};
  TLoopbackServer server([&](const std::string&) {
    return TLoopbackServer::response(200, "{\"n\": " + std::to_string(++served) + "}");
  });
  std::filesystem::create_directories(dir.file("counter/DtLgTavlo.txt"));
  TResults results;
  {
    TDeviceWatch watch(Device("counter", server.url("")), 0, 1);
    watch.Start(results.Sink());
    ASSERT_TRUE(WaitFor([&] { return served >= 32; }, 10000));
    watch.RequestStop();
    ASSERT_TRUE(watch.WaitStopped(TClock::now() + std::chrono::seconds(1)));
  }
  const std::vector<std::string> notes = results.Notes();
  ASSERT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
    return n.find("Until then its lines wait in counter/DtLgTavlo.txt.pending and in memory.") != std::string::npos;
  })) << ::testing::PrintToString(notes);
  for (const std::string& n : notes) EXPECT_EQ(n.find("harvest pane"), std::string::npos) << n;
  // Nothing served is lost: every reading is in the journal.
  // Nothing served is lost: every reading that came back is in the journal,
  // once and in order (the stop may abandon the fetch under way).
  const auto kept = Records(dir.file("counter/DtLgTavlo.txt.pending"));
  ASSERT_GE(static_cast<int>(kept.size()) + 1, served.load());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].second, std::to_string(i + 1));
}

TEST_F(Devices, ASilentDeviceHoldsNoOtherAndNoStop) {
  TLoopbackServer silent(TLoopbackReply("", TLoopbackReply::TEnd::Hold));
  std::atomic<int> served{0};
  TLoopbackServer answering([&](const std::string&) {
    ++served;
    return TLoopbackServer::response(200, "{\"n\": 1}");
  });
  TStallLimit longer(60000);
  std::vector<TDeviceSettings> settings{Device("silent", silent.url("")), Device("quick", answering.url(""))};
  TDeviceHub hub(std::move(settings));
  std::vector<THubHeard> heard;
  QObject context;
  hub.Start(&context, [&](THubHeard h) { heard.push_back(std::move(h)); });
  const auto started = TClock::now();
  // 2 s: 20 intervals of the answering device, while the silent one holds
  // its first fetch all that time.
  while (TClock::now() - started < std::chrono::seconds(2)) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_GE(served.load(), 18);
  EXPECT_LE(served.load(), 22);
  EXPECT_EQ(hub.Stats(0).fetches, 0);
  EXPECT_EQ(hub.View(1).state, TDeviceState::Answering);
  const auto stopping = TClock::now();
  const std::vector<TDeviceNote> notes = hub.Stop(std::chrono::milliseconds(600));
  EXPECT_LT(TClock::now() - stopping, std::chrono::milliseconds(700));
  for (const TDeviceNote& n : notes) EXPECT_EQ(n.text.find("did not end in time"), std::string::npos) << n.text;
  // What came over the event loop was heard once per fetch.
  size_t quick = 0;
  for (const THubHeard& h : heard)
    if (h.device == 1 && h.reading.tried) ++quick;
  EXPECT_EQ(static_cast<int>(quick), hub.Stats(1).fetches);
}

// A stop ends a device's wait for its next fetch at once, however far off
// that fetch is.
TEST_F(Devices, AStopEndsTheWaitBetweenFetchesAtOnce) {
  std::atomic<int> served{0};
  TLoopbackServer server([&](const std::string&) {
    ++served;
    return TLoopbackServer::response(200, "{\"n\": 1}");
  });
  TResults results;
  // 600 of its seconds: a minute before the second fetch.
  TDeviceWatch watch(Device("slow", server.url(""), 600), 0, 1);
  watch.Start(results.Sink());
  ASSERT_TRUE(WaitFor([&] { return results.Fetches() >= 1; }, 5000));
  const auto stopping = TClock::now();
  watch.RequestStop();
  EXPECT_TRUE(watch.WaitStopped(TClock::now() + std::chrono::milliseconds(500)));
  EXPECT_LT(TClock::now() - stopping, std::chrono::milliseconds(300));
  EXPECT_EQ(served.load(), 1);
}

namespace {

// What a hub heard, and when.
struct THeardAt {
  size_t device;
  int64_t cycle;
  bool tried;
  TClock::time_point at;
};

}  // namespace

// The hub's thread wakes once for the results that come within a window,
// not once for each: five devices asked every 100 ms for 2 s give about a
// hundred results, heard in a handful of turns of the event loop, every one
// of them once and in its device's order; and what waits in the window when
// the devices stop is heard by the stop, not left behind.
TEST_F(Devices, TheHubHearsResultsThatComeTogetherInOneTurnEachOnce) {
  std::vector<std::unique_ptr<TLoopbackServer>> servers;
  std::array<std::atomic<int>, 5> served{};
  std::vector<TDeviceSettings> settings;
  for (size_t i = 0; i < served.size(); ++i) {
    servers.push_back(std::make_unique<TLoopbackServer>([&served, i](const std::string&) {
      ++served[i];
      return TLoopbackServer::response(200, "{\"n\": 1}");
    }));
    settings.push_back(Device("d" + std::to_string(i), servers.back()->url("")));
  }
  TDeviceHub hub(std::move(settings));
  std::vector<THeardAt> heard;
  QObject context;
  hub.Start(&context, [&](THubHeard h) { heard.push_back({h.device, h.reading.cycle, h.reading.tried, TClock::now()}); });
  const auto started = TClock::now();
  while (TClock::now() - started < std::chrono::seconds(2)) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  hub.Stop(std::chrono::milliseconds(600));
  size_t tried = 0;
  for (size_t d = 0; d < hub.Count(); ++d) {
    std::vector<int64_t> cycles;
    for (const THeardAt& h : heard)
      if (h.device == d && h.tried) cycles.push_back(h.cycle);
    for (size_t k = 0; k < cycles.size(); ++k) EXPECT_EQ(cycles[k], static_cast<int64_t>(k)) << "device " << d;
    // Each answer the device gave was heard, and the fetch the stop
    // abandoned before it reached the device as well.
    EXPECT_GE(static_cast<int>(cycles.size()), served[d].load()) << "device " << d;
    EXPECT_LE(static_cast<int>(cycles.size()), served[d].load() + 1) << "device " << d;
    tried += cycles.size();
  }
  EXPECT_GE(tried, 50u);
  // Results heard in one turn are heard within microseconds of each other;
  // turns lie a window apart.
  int turns = heard.empty() ? 0 : 1;
  for (size_t k = 1; k < heard.size(); ++k)
    if (heard[k].at - heard[k - 1].at > std::chrono::milliseconds(20)) ++turns;
  EXPECT_LE(turns, 2000 / KHubWindowMs + 3) << tried << " results";
}

// A result that finds the hub idle is heard at once, and none waits longer
// than the window: the first fetch, which comes right after the start, waits
// for the window its start opened; the second, two seconds later, does not.
TEST_F(Devices, ALoneResultIsHeardAtOnceAndNoneWaitsLongerThanTheWindow) {
  std::mutex mutex;
  std::vector<TClock::time_point> served;
  TLoopbackServer server([&](const std::string&) {
    std::lock_guard lock(mutex);
    served.push_back(TClock::now());
    return TLoopbackServer::response(200, "{\"n\": 1}");
  });
  std::vector<TDeviceSettings> settings{Device("lone", server.url(""), 20)};
  TDeviceHub hub(std::move(settings));
  std::vector<THeardAt> heard;
  QObject context;
  hub.Start(&context, [&](THubHeard h) { heard.push_back({h.device, h.reading.cycle, h.reading.tried, TClock::now()}); });
  const auto fetches = [&] { return std::count_if(heard.begin(), heard.end(), [](const THeardAt& h) { return h.tried; }); };
  ASSERT_TRUE(WaitFor([&] { return fetches() >= 2; }, 6000));
  hub.Stop(std::chrono::milliseconds(600));
  std::vector<TClock::time_point> heardAt;
  for (const THeardAt& h : heard)
    if (h.tried) heardAt.push_back(h.at);
  std::lock_guard lock(mutex);
  ASSERT_GE(served.size(), 2u);
  EXPECT_LT(heardAt[0] - served[0], std::chrono::milliseconds(KHubWindowMs + 250));
  EXPECT_LT(heardAt[1] - served[1], std::chrono::milliseconds(250));
}
