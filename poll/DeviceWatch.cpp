// A device of the devices/ folder on a thread of its own.
#include "poll/DeviceWatch.h"

#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "datalog/ErrorLog.h"
#include "datalog/RunHeader.h"
#include "datalog/journal.h"
#include "decode/Support_SRS.h"
#include "platform/Clock.h"
#include "platform/Convert.h"
#include "platform/Memo.h"
#include "platform/Paths.h"
#include "platform/TestSeams.h"
#include "platform/TextFile.h"
#include "poll/FetchOutcome.h"
#include "text/RecordLine.h"

namespace tavlo {

namespace {

using TKind = TDeviceNote::TKind;

// Milliseconds that count as one second of pace. It is atomic because each device's thread reads
// it through Seconds while a test may set it from another thread.
std::atomic<int> secondMs{1000};

// With secondMs at 10, a pace of 30 s becomes a wait of 300 ms. The pace and the first delay go
// through here; the spans Stand measures between reading times do not.
std::chrono::milliseconds Seconds(int64_t n) { return std::chrono::milliseconds(n * secondMs.load()); }

// Characters `first`..`last` (counted from 1) of the line, as the first
// device's cut takes them.
std::string Cut(const std::string& line, size_t first, size_t last) {
  // substr throws when its start lies past the end, so a line too short for the cut gives an empty
  // text instead.
  if (first > line.size()) return std::string();
  // Cut(data, 9, 13) starts at index 8 and takes 5 characters. No cut is longer than 10, and a
  // line that ends early gives what it has.
  return line.substr(first - 1, std::min<size_t>(last - first + 1, 10));
}

bool ChannelNamed(const TChannelsSettings& channels, int channel) {
  for (const TChannelConfig& c : channels.channels)
    if (c.channel == channel) return true;
  return false;
}

// A file and a folder both count, and so does a failed look as absence: whatever makes stat fail
// reads as "not there".
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void SetDeviceSecondMsForTests(int ms) { secondMs = ms > 0 ? ms : 1000; }

// Doubles the pace once at the KBackoffAfter-th failure in a row and once more for each failure
// after it, up to a cap. From 60 s that is 120 s, then 240 s, as far as the cap allows.
int AskingSeconds(int everySeconds, int failuresInRow) {
  if (failuresInRow < KBackoffAfter) return everySeconds;
  // The outer max keeps the cap from falling below the device's own interval: one longer than
  // KBackoffSecondsMax stays as it is and is not shortened by failing.
  const int64_t cap = std::max<int64_t>(
      everySeconds, std::min<int64_t>(int64_t{everySeconds} * KBackoffIntervalsMax, KBackoffSecondsMax));
  int64_t s = everySeconds;
  // Stopping at the cap also keeps s from overflowing, however many failures have piled up.
  for (int k = KBackoffAfter - 1; k < failuresInRow && s < cap; ++k) s *= 2;
  return static_cast<int>(std::min(s, cap));
}

// The name becomes a folder and the head of paths such as name/TmpFrmWeb.txt, so neither a slash
// nor a dot may pass. The ranges are spelled out so that the locale has no say; 32 characters
// pass, 33 do not.
bool IsDeviceName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// Turns a page that has arrived into a reading: channel 1 by position unless the settings name a
// channel 1, then the configured channels. `notes` may be null, and then the remarks are dropped.
// FetchOnce fills in the fetch time afterwards.
TCycleReading ReadDevicePage(const TDeviceSettings& settings, const std::string& page, const TDateTime& when,
                             int64_t cycle, TPageNotes* notes) {
  TCycleReading r;
  r.device = settings.name;
  r.time = when;
  r.msSinceEpoch = when.toMSecsSinceEpoch();
  r.cycle = cycle;
  r.tried = true;
  // Good means that the page came, not that a channel could be read from it; the latter shows in
  // each channel's ok and in `failure`.
  r.good = true;
  const TChannelsSettings& channels = settings.channels;
  // Channel 1 is cut by position only from a page with the format-code line
  // that says how, as the first device's is.
  if (!ChannelNamed(channels, 1)) {
    const std::vector<std::string> lines =
        TMemo::SplitLines(page, static_cast<size_t>(settings.whereFmtCodeIsInPageWatched) + 2);
    // A page with fewer lines reads as empty lines here, so nothing indexes past the end.
    const auto line = [&lines](size_t i) { return i < lines.size() ? lines[i] : std::string(); };
    const std::string fmt = line(settings.whereFmtCodeIsInPageWatched);
    const std::string data = line(settings.whereFmtCodeIsInPageWatched + 1u);
    const uint8_t code = FormatCodeOf(fmt);
    if (code == 255) {
      // Beside named channels a missing code is just a remark for the caller. Without them channel
      // 1 is all the device has, so it is listed as failed with its reason.
      if (!channels.channels.empty()) {
        if (notes) notes->noFmtCode = true;
      } else {
        TChannelValue v;
        v.channel = 1;
        v.name = "Channel 1";
        v.reason = "no format code on line " + std::to_string(settings.whereFmtCodeIsInPageWatched + 1);
        r.channels.push_back(v);
      }
    } else {
      TChannelValue v;
      v.channel = 1;
      v.name = "Channel 1";
      v.dataTypeCode = 1;
      // Format 1 has its number in characters 9 to 13, format 2 in 5 to 8. Other codes take
      // nothing from the line but the fixed text "2".
      const std::string datum = code == 1 ? Cut(data, 9, 13) : code == 2 ? Cut(data, 5, 8) : std::string("2");
      int32_t n = 0;
      // The two fields are converted before the number is looked at, and one that throws fails the
      // whole channel. The first may be set by then, so hasFields tells whether both count.
      try {
        r.fieldTenths1 = IConvertFDDDDDD(Cut(data, 16, 21));
        r.fieldTenths2 = IConvertFDDDDDD(Cut(data, 23, 28));
        r.hasFields = true;
      } catch (const std::exception& e) {
        v.reason = std::string("fields not numbers: ") + e.what();
      }
      // An earlier reason is kept: the number is not tried once the fields have failed.
      if (v.reason.empty() && !TryStrToInt(datum, n)) v.reason = "not a number: \"" + datum + "\"";
      if (v.reason.empty()) {
        v.ok = true;
        v.value = datum;
        // The number stays the whole integer from the page. For data type 1 TDeviceHub::Hear
        // divides it by 100, so "2345" is shown to the alerts as 23.45.
        v.number = n;
        r.recordLines.push_back(BuildRecordLine(when, 1, datum, cycle));
      }
      // Pushed whether it was read or not, since FailedChannelsText finds the failed channels in
      // this list.
      r.channels.push_back(v);
    }
  }
  if (!channels.channels.empty()) {
    const std::vector<TChannelReading> read = ReadChannels(channels, page);
    // Configured channel i belongs to reading i; the second bound stops the loop should fewer
    // readings come back.
    for (size_t i = 0; i < channels.channels.size() && i < read.size(); ++i) {
      const TChannelConfig& c = channels.channels[i];
      TChannelValue v;
      v.channel = c.channel;
      v.name = c.name;
      v.unit = c.unit;
      v.ok = read[i].ok;
      if (v.ok) {
        v.value = read[i].value;
        // strtod gives 0 for a text that does not begin with a number. The record line below is
        // built from the text, not from this value.
        v.number = std::strtod(v.value.c_str(), nullptr);
        // The channel number goes along with the note so that FetchOnce can say it once for each
        // channel.
        if (read[i].rounded && notes)
          notes->rounded.emplace_back(c.channel, "channel " + std::to_string(c.channel) + " (" + c.name +
                                                     "): " + read[i].roundedNote);
        r.recordLines.push_back(BuildRecordLine(when, c.channel, v.value, cycle));
      } else {
        v.reason = read[i].reason;
      }
      r.channels.push_back(v);
    }
    // Stable, so entries with the same channel number keep the order of the settings. The record
    // lines are not sorted with them.
    std::stable_sort(r.channels.begin(), r.channels.end(),
                     [](const TChannelValue& a, const TChannelValue& b) { return a.channel < b.channel; });
  }
  // One channel read is enough to avoid this. As `good` stays true, the hub counts it under its
  // reason but not among fetchFailures.
  if (r.recordLines.empty()) r.failure = TFetchFailure::Decode;
  return r;
}

// Gathers failed channels that share a reason. If 2 (A) and 4 (B) fail with "no match" and 3 (C)
// with "empty", it gives "channels 2 (A), 4 (B): no match; channel 3 (C): empty". An empty result
// means that no channel failed.
std::string FailedChannelsText(const TCycleReading& reading) {
  std::string out;
  std::vector<bool> said(reading.channels.size(), false);
  for (size_t i = 0; i < reading.channels.size(); ++i) {
    if (said[i] || reading.channels[i].ok) continue;
    std::string who;
    size_t count = 0;
    // Starts at i itself, so each group has at least one channel and takes its place in the order
    // of its first.
    for (size_t k = i; k < reading.channels.size(); ++k) {
      const TChannelValue& c = reading.channels[k];
      if (said[k] || c.ok || c.reason != reading.channels[i].reason) continue;
      said[k] = true;
      who += (who.empty() ? "" : ", ") + std::to_string(c.channel) + " (" + c.name + ")";
      ++count;
    }
    out += (out.empty() ? "" : "; ") + std::string(count == 1 ? "channel " : "channels ") + who + ": " +
           reading.channels[i].reason;
  }
  return out;
}

// ---- The device's thread ---------------------------------------------------

struct TDeviceWatch::TShared {
  // Guards `stop`, `stopped`, `client` and `closeNotes`; stopWord is atomic and is read without
  // it.
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  // The stop again, for the thread's wait between fetches: a futex word, so
  // that a wait costs one system call (a condition variable's timed wait
  // costs two, its mutex taken back as contended).
  std::atomic<uint32_t> stopWord{0};
  // Set together with closeNotes at the very end of the run, so whoever sees it true can take the
  // notes.
  bool stopped = false;
  // The client belongs to the device's thread. It is set and cleared under the mutex, and
  // RequestStop calls Abort under the same mutex, so the pointer cannot be withdrawn in the middle
  // of that call.
  THttpClient* client = nullptr;  // the fetch under way, for abandoning it
  std::vector<TDeviceNote> closeNotes;
};

namespace {

// Everything the thread touches, owned by the thread alone.
class TDeviceRun {
public:
  TDeviceRun(TDeviceSettings settings, std::shared_ptr<TDeviceWatch::TShared> shared,
             std::function<void(TDeviceResult)> onResult)
      : s_(std::move(settings)),
        shared_(std::move(shared)),
        onResult_(std::move(onResult)),
        harvest_(s_.name + "/" + KDataLogFileName) {
    harvest_.SetHolder("memory");
    view_.name = s_.name;
    view_.url = SafeToShow(WatchedUrl(), s_.device);
    view_.everySeconds = view_.askingSeconds = s_.everySeconds;
    view_.logPath = s_.name + "/" + KDataLogFileName;
    for (const TChannelConfig& c : s_.channels.channels) view_.channels.push_back({c.channel, c.name, c.unit});
    view_.channels = TDeviceWatch::ConfiguredChannels(s_, false);
  }

  // The thread's whole life. The start's notes are posted first, in a result whose reading was not
  // tried, so the hub counts no fetch for it. Then come the fetches until a stop, and End writes
  // what is left.
  void Run(std::chrono::milliseconds firstDelay) {
    TDeviceResult start;
    Begin(start.notes);
    start.view = view_;
    Post(std::move(start));
    auto next = std::chrono::steady_clock::now() + firstDelay;
    while (WaitUntil(next)) {
      TDeviceResult result = FetchOnce();
      const auto now = std::chrono::steady_clock::now();
      // The cadence is kept from the due time, not from the fetch's end; a
      // fetch that took longer than the interval is followed at once.
      next += Seconds(view_.askingSeconds);
      // With a pace of 60 s, a fetch due at 0 s that ends at 75 s finds the next due at 60 s and
      // moves it to 75 s. Turns missed meanwhile are not made up in a burst.
      if (next < now) next = now;
      Post(std::move(result));
    }
    End();
  }

private:
  std::string Prefix() const { return s_.name + ": "; }
  std::string WatchedUrl() const { return WatchedUrlOf(s_.ipAddr, s_.page); }

  // Puts the device's name before both the text and the key, so equal troubles of two devices keep
  // different keys. An empty key stays empty.
  void Say(std::vector<TDeviceNote>& notes, TKind kind, const std::string& text, const std::string& key = {}) {
    notes.push_back({kind, Prefix() + text, key.empty() ? std::string() : s_.name + ": " + key});
  }
  void Hear(std::vector<TDeviceNote>& notes, const THarvestNotes& heard) {
    for (const THarvestNote& n : heard)
      Say(notes, n.kind == THarvestNote::TKind::News ? TKind::Notice : TKind::Error, n.text, n.key);
  }

  void Post(TDeviceResult r) {
    if (onResult_) onResult_(std::move(r));
  }

  // False when a stop came first.
  bool WaitUntil(std::chrono::steady_clock::time_point at) {
    // The kernel compares and waits on a plain 32-bit word, so the atomic must be just that size.
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    // FUTEX_WAIT_BITSET takes an absolute time of CLOCK_MONOTONIC, steady_clock's.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    // 12.5 s becomes 12 s and 500000000 ns, as timespec wants its two parts.
    const timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (shared_->stopWord.load() == 0) {
      // The 0 is the value the word must still have. If a stop sets it between the loop's look and
      // this call, the kernel returns at once instead of sleeping through the stop.
      const long r = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&shared_->stopWord),
                               FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0u, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
      // A time already past ends here too, at the first call, so a late fetch is not held up.
      if (r != 0 && errno == ETIMEDOUT) break;
      // Woken, the word changed before the wait, or a signal: look again.
    }
    // Looked at once more after the timeout: a stop that came at the same moment wins, and no new
    // fetch begins.
    return shared_->stopWord.load() == 0;
  }

  void MakeFolder(std::vector<TDeviceNote>& notes) {
    // Finding the folder there clears the flag, so losing it again later is said again, while one
    // lasting trouble is said once.
    if (Exists(s_.name)) {
      folderTroubleSaid_ = false;
      return;
    }
    try {
      MakeFolders(s_.name);
    } catch (const std::exception& e) {
      if (!folderTroubleSaid_) Say(notes, TKind::Error, std::string("its folder cannot be made: ") + e.what());
      folderTroubleSaid_ = true;
    }
  }

  void Begin(std::vector<TDeviceNote>& notes) {
    MakeFolder(notes);
    // Lines the harvest hands back from before go to the front of pane_, and this run's header is
    // put after them, which keeps the pane oldest first.
    const THarvestStart start = harvest_.Start(std::string());
    pane_ = start.paneFront;
    Hear(notes, start.notes);
    const std::vector<std::string> header = RunHeaderLines(3, s_.dataTypeCodes, s_.channels);
    harvest_.SetRunHeader(header);
    Hear(notes, harvest_.Keep(header, false));
    pane_.insert(pane_.end(), header.begin(), header.end());
  }

  // Makes one fetch and everything that follows from it. A failed fetch gives a result as well,
  // with its time, cycle and reason, so the hub can count it and show how the device stands.
  TDeviceResult FetchOnce() {
    TDeviceResult result;
    const TDateTime when = Now();
    const std::string askUrl = WatchedUrl();
    const std::string saidUrl = SafeToShow(askUrl, s_.device);
    THttpClient& client = client_;
    {
      std::lock_guard lock(shared_->mutex);
      // A stop asked for before the client was set below found none to abort, so the abort is made
      // up for here, under the same lock.
      if (shared_->stop) client.Abort();
      shared_->client = &client;
    }
    const auto started = std::chrono::steady_clock::now();
    // Without a host nothing is asked, and `good` below is false for the same reason.
    if (!s_.ipAddr.empty()) client.HTTPMethod("GET", askUrl);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->client = nullptr;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Codes 100 to 299 count as a page; 304 or 404 is a failure even though the answer came
    // complete.
    const bool good = !s_.ipAddr.empty() && client.Complete() && client.ResultCode() >= 100 &&
                      client.ResultCode() <= 299;
    TCycleReading& r = result.reading;
    if (good) {
      const std::string copy = s_.name + "/TmpFrmWeb.txt";
      // Trouble with the copy is said but does not touch the reading, which is taken from the
      // client's document and not from the file.
      try {
        // The folder is looked for only when a write into it fails: a page
        // copy that goes in says it is there, with no look of its own.
        try {
          client.SaveToFile(copy);
        } catch (const std::exception&) {
          // With the folder there, the trouble lies elsewhere and goes to the outer catch. Without
          // it, the folder is made and the copy tried once more; a second failure ends in the same
          // catch.
          if (Exists(s_.name)) throw;
          MakeFolder(result.notes);
          client.SaveToFile(copy);
        }
        folderTroubleSaid_ = false;
      } catch (const std::exception& e) {
        Say(result.notes, TKind::Error, std::string("The page copy was not kept (the reading was): ") + e.what(),
            "page-copy");
      }
      TPageNotes pageNotes;
      r = ReadDevicePage(s_, client.Document(), when, cycle_, &pageNotes);
      if (pageNotes.noFmtCode && !noFmtCodeSaid_) {
        noFmtCodeSaid_ = true;
        Say(result.notes, TKind::Notice, "channel 1 reads no format code on this page");
      }
      // News once a run for each channel: such a device writes such numbers always.
      for (const auto& [channel, note] : pageNotes.rounded)
        if (!(roundedSaid_ >> channel & 1u)) {
          // Channel 3 sets the bit worth 8. The word has 32 bits, so these shifts need channel
          // numbers from 0 to 31.
          roundedSaid_ |= 1u << channel;
          Say(result.notes, TKind::Notice, note);
        }
      if (const std::string failed = FailedChannelsText(r); !failed.empty())
        Say(result.notes, TKind::Error, "No reading in the page from " + saidUrl + " for " + failed);
    } else {
      r.device = s_.name;
      r.time = when;
      r.msSinceEpoch = when.toMSecsSinceEpoch();
      r.cycle = cycle_;
      r.tried = true;
      // The client tells an abandoned fetch by this exact text; if its wording changed, a stop
      // would be classified as an ordinary failure.
      const bool stopped = client.ErrorText() == "abandoned";
      std::string why;
      // The missing host comes first because the client was not asked and has nothing to say about
      // it. A complete answer that gets here has a status outside 100 to 299.
      if (s_.ipAddr.empty()) {
        why = "no host given";
        r.failure = TFetchFailure::Other;
      } else if (client.Complete()) {
        why = "status " + std::to_string(client.ResultCode());
        r.failure = TFetchFailure::Status;
      } else {
        why = stopped ? std::string("abandoned: the program is closing") : client.ErrorText();
        r.failure = stopped ? TFetchFailure::Other
                            : ClassifyFetchFailure(client.Complete(), client.ResultCode(), client.ErrorText());
      }
      r.failureText = why;
      // The key becomes "name: fetch: " and the kind of trouble, so the prefix "name: fetch" that
      // Stand puts in `over` covers each kind at once.
      Say(result.notes, TKind::FetchFailure, "Could not fetch " + saidUrl + ": " + why,
          "fetch: " + KindOfText(why));
    }
    // Set after both branches because ReadDevicePage's result replaces the whole reading, and a
    // time set earlier would be lost.
    r.fetchSeconds = seconds;
    // Failed fetches count as well, so a gap in the cycle numbers of the record lines shows where
    // fetches gave none.
    ++cycle_;
    if (r.Recorded()) {
      Hear(result.notes, harvest_.Keep(r.recordLines, true));
      pane_.insert(pane_.end(), r.recordLines.begin(), r.recordLines.end());
      // Lines are counted, not fetches: from an empty pane, three channels read each time reach 30
      // at the tenth fetch.
      if (static_cast<int>(pane_.size()) >= 30) Flush(result.notes);
    }
    // Must come before the view is copied, so that the result carries the new state and pace; Run
    // takes its next wait from the same view.
    Stand(r, good, result);
    result.view = view_;
    // This can fall when more records are lost; the hub keeps the greatest count it has heard, so
    // its own does not go back.
    result.recordsMade = harvest_.RecordsMade() - harvest_.RecordsLost();
    result.recordsLogged = harvest_.RecordsLogged();
    result.recordsLost = harvest_.RecordsLost();
    return result;
  }

  // How the device stands after a fetch, and the changes of pace said once.
  void Stand(const TCycleReading& r, bool good, TDeviceResult& result) {
    if (good) {
      // Has to look at failuresInRow before it is set back to 0 below; fewer failures than
      // KBackoffAfter had not changed the pace.
      if (view_.failuresInRow >= KBackoffAfter)
        Say(result.notes, TKind::Notice,
            "answers again; asking every " + std::to_string(s_.everySeconds) + " s");
      // A device failing now and then is one trouble until it has answered
      // for a while: a single good fetch between failures ends nothing.
      if (failedSinceAnswer_ > 0) {
        // The time of the first good fetch since the last failure. A failure clears it, so with
        // failures at 10:00 and 10:05 and good fetches from 10:06 on, the quiet time runs from
        // 10:06.
        if (!goodSince_.isValid()) goodSince_ = r.time;
        if (goodSince_.secsTo(r.time) >= KErrLogAnswersAgainSeconds) {
          result.over.push_back(s_.name + ": fetch");
          const auto stamp = [](const TDateTime& t) { return t.toString("yyyy-MM-dd HH:mm:ss").toStdString(); };
          Say(result.notes, TKind::Notice,
              "answers again: no failed fetch for " + std::to_string(KErrLogAnswersAgainSeconds / 60) + " min; " +
                  std::to_string(failedSinceAnswer_) + (failedSinceAnswer_ == 1 ? " fetch" : " fetches") +
                  " failed from " + stamp(firstFailed_) + " to " + stamp(lastFailed_));
          failedSinceAnswer_ = 0;
          goodSince_ = TDateTime();
        }
      }
      view_.failuresInRow = 0;
      view_.state = TDeviceState::Answering;
      view_.reason.clear();
      // A page that gave no record leaves the last recorded reading in the view.
      if (r.Recorded()) view_.last = r;
      if (const TChannelValue* one = r.Channel(1); one && one->ok && !channel1Seen_) {
        channel1Seen_ = true;
        view_.channels = TDeviceWatch::ConfiguredChannels(s_, true);
      }
    } else {
      // This count survives a single good fetch while failuresInRow does not: after a failure, a
      // good fetch and a failure it is 2 and failuresInRow is 1.
      if (failedSinceAnswer_++ == 0) firstFailed_ = r.time;
      lastFailed_ = r.time;
      goodSince_ = TDateTime();
      ++view_.failuresInRow;
      view_.reason = r.failureText;
      view_.state = view_.failuresInRow >= KBackoffAfter ? TDeviceState::BackingOff : TDeviceState::Failing;
      // Equality, so the slower asking is said once when it begins and not again each time the
      // pace doubles further.
      if (view_.failuresInRow == KBackoffAfter)
        Say(result.notes, TKind::Notice,
            "no answer " + std::to_string(KBackoffAfter) + " times; asking every " +
                std::to_string(AskingSeconds(s_.everySeconds, view_.failuresInRow)) + " s until it answers");
    }
    view_.askingSeconds = AskingSeconds(s_.everySeconds, view_.failuresInRow);
  }

  // The first device's flush, without a pane: the same files, the same
  // header for a log made anew or cut by hand, the same notes.
  void Flush(std::vector<TDeviceNote>& notes) {
    const std::string path = s_.name + "/" + KDataLogFileName;
    int written = 0, left = 0;
    try {
      // A log that is missing is made with its preamble and header first, and the pane's lines are
      // then appended like to one that was there.
      if (!Exists(path)) {
        MakeFolder(notes);
        std::vector<std::string> lines = DataLogPreamble(KDataLogFileName);
        const std::vector<std::string> header = harvest_.HeaderForNewLog();
        lines.insert(lines.end(), header.begin(), header.end());
        try {
          TTextFile::CreateNew(path, lines);
          Hear(notes, harvest_.LogMade());
        } catch (const std::exception& e) {
          // Nothing was written, so the lines stay in pane_ for a later flush, and Bound keeps
          // them from growing without limit.
          Hear(notes, harvest_.LogNotMade(e.what()));
          Bound(notes);
          return;
        }
      }
      TTextFile file;
      file.OpenForAppend(path);
      const bool anything = !pane_.empty() || harvest_.Dropped() > 0;
      THarvestNotes cutNotes;
      // Taken before the cut-log header is asked for, so the catch below can put it back if no
      // line of the pane got written.
      const int64_t leftAt = harvest_.LogLeftAt();
      const std::vector<std::string> header =
          anything ? harvest_.HeaderForCutLog(file.Size(), cutNotes) : std::vector<std::string>();
      Hear(notes, cutNotes);
      try {
        for (const std::string& line : header) file.WriteLine(line);
        if (harvest_.Dropped() > 0) {
          // The harvest writes the dropped lines into the log itself, so this handle is closed
          // first and opened again afterwards; the pane's lines then follow at the new end.
          file.Close();
          const int n = harvest_.WriteDroppedFromJournal(static_cast<int>(pane_.size()));
          // The call answers how many lines at the front of pane_ are done with; the clamp keeps a
          // negative or too large answer from reaching past the pane.
          pane_.erase(pane_.begin(), pane_.begin() + std::min<size_t>(static_cast<size_t>(std::max(n, 0)), pane_.size()));
          file.OpenForAppend(path);
        }
        left = static_cast<int>(pane_.size());
        for (; written < left; ++written) {
          const std::string line = DataLogText(pane_[static_cast<size_t>(written)]);
          // A line whose log text is empty is not written but still counts in `written`, which
          // counts the pane's lines and not the file's.
          if (!line.empty()) file.WriteLine(line);
        }
      } catch (...) {
        if (written == 0) harvest_.LogLeftAt(leftAt);  // the next flush tries the header again
        // A failing Close must not take the place of the error that led here; the throw below
        // passes on the first one.
        try {
          file.Close();
        } catch (...) {
        }
        throw;
      }
      const int64_t size = file.Size();
      file.Close();
      // Noted after Close has gone through, so a size is not remembered for a log whose closing
      // failed.
      if (anything) harvest_.LogLeftAt(size);
      pane_.erase(pane_.begin(), pane_.begin() + written);
      Hear(notes, harvest_.Written(written, left, true));
    } catch (const std::exception& e) {
      // A throw after the erase above finds pane_ already shortened, and `written` must not reach
      // past its end.
      written = std::min(written, static_cast<int>(pane_.size()));
      // Still 0 when the trouble came before the pane's turn; then none of its lines were tried
      // and there is no count to report.
      if (left > 0) {
        pane_.erase(pane_.begin(), pane_.begin() + written);
        Hear(notes, harvest_.Written(written, left, false));
      }
      harvest_.FlushFailed(e.what());
      Hear(notes, harvest_.FlushTrouble(e.what()));
      Bound(notes);
    }
  }

  void Bound(std::vector<TDeviceNote>& notes) {
    const THarvestBound b = harvest_.Bound(pane_);
    // The oldest lines leave memory first. Flush later asks the harvest for dropped lines and has
    // them written from the journal, ahead of the pane.
    if (b.drop > 0) pane_.erase(pane_.begin(), pane_.begin() + std::min<size_t>(b.drop, pane_.size()));
    Hear(notes, b.notes);
  }

  // The last flush, then an account of what it could not write. These notes are not posted as a
  // result: the hub collects them through CloseNotes once the wait has ended.
  void End() {
    std::vector<TDeviceNote> notes;
    Flush(notes);
    if (!pane_.empty()) {
      const THarvestClose c = harvest_.AtClose(static_cast<int>(pane_.size()));
      Hear(notes, c.notes);
      // The harvest's own words say what waits and what is lost; only when
      // it has none is the count said here.
      if (c.notes.empty() && (c.waiting > 0 || c.lostLines > 0))
        Say(notes, TKind::Error,
            std::to_string(c.waiting) + " line(s) wait in its journal for the next start" +
                (c.lostLines > 0 ? "; " + std::to_string(c.lostLines) + " line(s) are lost with this stop" : ""));
    }
    // Notes and flag change under one lock, so WaitStopped cannot return true before the notes are
    // in place.
    std::lock_guard lock(shared_->mutex);
    shared_->closeNotes = std::move(notes);
    shared_->stopped = true;
    shared_->wake.notify_all();
  }

  TDeviceSettings s_;
  std::shared_ptr<TDeviceWatch::TShared> shared_;
  std::function<void(TDeviceResult)> onResult_;
  THarvest harvest_;
  // Kept from one fetch to the next, and with it the device's connection.
  THttpClient client_{s_.device};
  std::vector<std::string> pane_;  // lines on their way to the data log, oldest first
  TDeviceView view_;
  int64_t cycle_ = 0;
  // The failed fetches since it last answered for a while, and since when
  // it answers.
  int64_t failedSinceAnswer_ = 0;
  TDateTime firstFailed_, lastFailed_, goodSince_;
  bool noFmtCodeSaid_ = false;
  bool channel1Seen_ = false;
  uint32_t roundedSaid_ = 0;  // channels whose rounding has been said, one bit each
  bool folderTroubleSaid_ = false;
};

}  // namespace

TDeviceWatch::TDeviceWatch(TDeviceSettings settings, int index, int count)
    : settings_(std::move(settings)), shared_(std::make_shared<TShared>()) {
  // Spreads the first fetches over one interval: four devices at 60 s begin at 0, 15, 30 and 45 s
  // and do not all ask at once.
  if (count > 0 && index > 0)
    firstDelay_ = Seconds(settings_.everySeconds) * index / count;
}

// Waits for nothing more: whoever stops the devices gave them their time
// (TDeviceHub::Stop). A thread still held by its device or its disk is left
// to end on its own; it owns everything it touches.
TDeviceWatch::~TDeviceWatch() {
  RequestStop();
  if (!thread_.joinable()) return;
  // A deadline of now merely asks whether End is through. If so, the join waits for no more than
  // the thread's last steps; otherwise detaching avoids blocking here.
  if (WaitStopped(std::chrono::steady_clock::now()))
    thread_.join();
  else
    thread_.detach();
}

void TDeviceWatch::Start(std::function<void(TDeviceResult)> onResult) {
  // A second start while the thread is there does nothing, and its onResult is dropped.
  if (thread_.joinable()) return;
  // The run gets its own copy of the settings and a share of the common state, and the thread's
  // function holds the run, so a detached thread does not depend on this object.
  auto run = std::make_shared<TDeviceRun>(settings_, shared_, std::move(onResult));
  thread_ = std::thread([run, delay = firstDelay_] { run->Run(delay); });
}

void TDeviceWatch::RequestStop() {
  std::lock_guard lock(shared_->mutex);
  // Set under the lock together with the look at `client`: a fetch under way is aborted here, and
  // one about to begin sees the flag in FetchOnce.
  shared_->stop = true;
  if (shared_->client) shared_->client->Abort();
  // Stored before the wake call, or the woken thread would still read 0 and go back to its wait.
  shared_->stopWord.store(1);
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&shared_->stopWord), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT32_MAX,
            nullptr, nullptr, 0);
  shared_->wake.notify_all();
}

// Does not ask for the stop itself, so RequestStop comes first. The condition is checked even when
// the deadline has passed, which lets the hub use one deadline for all its devices. A device that
// was not started counts as stopped.
bool TDeviceWatch::WaitStopped(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  std::unique_lock lock(shared_->mutex);
  return shared_->wake.wait_until(lock, deadline, [this] { return shared_->stopped; });
}

std::vector<TDeviceNote> TDeviceWatch::CloseNotes() {
  std::lock_guard lock(shared_->mutex);
  // Moved out, so a second call gives none and the hub does not say the same closes twice.
  return std::move(shared_->closeNotes);
}

std::vector<TChannelInfo> TDeviceWatch::ConfiguredChannels(const TDeviceSettings& s, bool channel1Read) {
  std::vector<TChannelInfo> out;
  // Channel 1 cut from a format-code page is the device's only reading
  // without named channels; beside them it is one only once a page had the
  // line (a status page read through [Channels] never gives it).
  if (!ChannelNamed(s.channels, 1) && (s.channels.channels.empty() || channel1Read))
    out.push_back({1, "Channel 1", ""});
  for (const TChannelConfig& c : s.channels.channels) out.push_back({c.channel, c.name, c.unit});
  return out;
}

// What the hub shows until the first result arrives. It mirrors the view the run builds for
// itself, so a change to one belongs in the other.
TDeviceView TDeviceWatch::InitialView() const {
  TDeviceView v;
  v.name = settings_.name;
  v.url = SafeToShow(WatchedUrlOf(settings_.ipAddr, settings_.page), settings_.device);
  v.everySeconds = v.askingSeconds = settings_.everySeconds;
  v.logPath = LogPath();
  v.channels = ConfiguredChannels(settings_, false);
  return v;
}

}  // namespace tavlo
