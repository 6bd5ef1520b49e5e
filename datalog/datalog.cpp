// The flush of the harvest pane into the data log file, and the window's side
// of the harvest's road: what goes into the pane goes to the journal first,
// and what the harvest reports is said on the message road.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/tavlo_readings_u1.h"
#include "app/tavlou1.h"
#include "datalog/Harvest.h"
#include "platform/Errors.h"
#include "platform/Paths.h"

namespace tavlo {

namespace {
// Anything of that name counts, a folder too: the open then fails with the
// system's reason (kept in the report, lines kept in the pane) instead of
// claiming the log is missing. A link that leads nowhere counts as missing.
bool DataLogExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Why a missing data log could not be made, in the user's terms.
std::string WhyNotMade(const std::string& path, const std::string& error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0)
      return "it is a link to " + std::string(target, static_cast<size_t>(n)) +
             ", which leads nowhere (a disk not mounted, a folder gone?)";
  }
  return error;
}
}  // namespace

void TTavloF1::HearHarvest(const THarvestNotes& notes) {
  for (const THarvestNote& note : notes) {
    switch (note.kind) {
      case THarvestNote::TKind::Alarm:
        Say(TSayKind::Error, note.text, note.text, note.key);
        break;
      case THarvestNote::TKind::Trouble:
        Say(TSayKind::Error, note.text, std::string(), note.key);
        break;
      case THarvestNote::TKind::News:
        Say(TSayKind::Notice, note.text, std::string(), note.key);
        break;
    }
  }
  stats.recordsMade = harvest.RecordsMade() - harvest.RecordsLost();
  stats.recordsLogged = harvest.RecordsLogged();
  stats.recordsLost = harvest.RecordsLost();
}

void TTavloF1::StartHarvestJournal() {
  // What an hour of record lines takes (about 24 bytes each), for the room
  // the journal keeps: the cycle's pace, and a line per channel recorded.
  const int64_t cyclesPerHour = 3600000 / std::max(1, Timer1->Interval());
  const int64_t fetchesPerHour = cyclesPerHour / (boDebugMode ? 1 : std::max<int64_t>(1, wHowOftenCrude));
  const int64_t linesPerFetch =
      static_cast<int64_t>(stSettings.channels.channels.size()) + (Channel1Named() ? 0 : 1);
  harvest.SetPace(fetchesPerHour * std::max<int64_t>(1, linesPerFetch) * 24);
  const THarvestStart s = harvest.Start(WorkDir());
  if (s.recovery.createdLog) {
    // As when a flush makes the log.
    TMemo& notes = *Tavlo_readings_f1->meTmpMemoForDevelMsgs;
    notes.Clear();
    for (const auto& l : DataLogPreamble(KDataLogFileName)) notes.Add(l);
  }
  // Already in the journal: the pane only shows them.
  iHarvestLinesKept = static_cast<int>(s.paneFront.size());
  meDataHarvest->AddLines(s.paneFront);
  iHarvestLinesKept = 0;
  HearHarvest(s.notes);
  meDataHarvest->OnAdding = [this](const std::string& line) {
    if (iHarvestLinesKept > 0) {
      --iHarvestLinesKept;
      return;
    }
    HearHarvest(harvest.Keep({line}, false));
  };
  meDataHarvest->OnUserEdit = [this] { HearHarvest(harvest.Replace(meDataHarvest->Lines())); };
}

// A cycle's record lines go to the journal in one write (each write there
// costs a sync of the disk, which would otherwise be paid once per channel),
// then to the pane together.
void TTavloF1::AddRecordLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  rdThisCycle.recordLines.insert(rdThisCycle.recordLines.end(), lines.begin(), lines.end());
  HearHarvest(harvest.Keep(lines, true));
  iHarvestLinesKept = static_cast<int>(lines.size());
  meDataHarvest->AddLines(lines);
  iHarvestLinesKept = 0;
}

// In a cycle a flush that fails is trouble of the disk, not of the cycle:
// the cycle runs to its end and is counted, and nothing of it is put down
// to the page or the device. The lines wait in the journal and the pane.
void TTavloF1::FlushHarvestInCycle() {
  try {
    ConsiderWriteToDataLogFile(true, true);
  } catch (const std::exception& e) {
    HearHarvest(harvest.FlushTrouble(e.what()));
  }
}

void TTavloF1::ConsiderWriteToDataLogFile(bool boTrimEndsL, bool boSkipEmptyLines) {
  try {
    WriteHarvestToDataLog(boTrimEndsL, boSkipEmptyLines);
  } catch (const std::exception& e) {
    harvest.FlushFailed(e.what());
    BoundHarvestPane();
    throw;
  }
}

// While the data log cannot be written the pane would grow by a line a
// cycle for as long as that lasts. Lines the journal holds can go: the next
// flush writes them from there.
void TTavloF1::BoundHarvestPane() {
  const THarvestBound b = harvest.Bound(meDataHarvest->Lines());
  if (b.drop > 0) meDataHarvest->DeleteFirst(b.drop);
  HearHarvest(b.notes);
}

void TTavloF1::WriteHarvestToDataLog(bool boTrimEndsL, bool boSkipEmptyLines) {
  HearHarvest(harvest.Mend());
  uint8_t bErrCodeL = 0;
  sPathNS4 = "";
  sFileNameNS4 = KDataLogFileName;
  FileOpenRewriteOrAppendNS4(sPathNS4, sFileNameNS4, dfHndlNS4, bErrCodeL);
  if (bErrCodeL != 0) {
    // Said once by the open routine; the lines wait, bounded.
    BoundHarvestPane();
    return;
  }
  // A log cut by hand since the last flush gets this run's header again,
  // ahead of anything else.
  // (A flush with nothing to write leaves even a cut log as it is.)
  const bool anything = meDataHarvest->Count() > 0 || harvest.Dropped() > 0;
  THarvestNotes cutNotes;
  const int64_t leftAt = harvest.LogLeftAt();
  const std::vector<std::string> header =
      anything ? harvest.HeaderForCutLog(dfHndlNS4.Size(), cutNotes) : std::vector<std::string>();
  HearHarvest(cutNotes);
  try {
    for (const std::string& line : header) LineToFileNS4(line, dfHndlNS4);
  } catch (...) {
    harvest.LogLeftAt(leftAt);  // the next flush tries the header again
    throw;
  }
  if (harvest.Dropped() > 0) {
    dfHndlNS4.Close();
    meDataHarvest->DeleteFirst(harvest.WriteDroppedFromJournal(meDataHarvest->Count()));
    dfHndlNS4.OpenForAppend(KDataLogFileName);
  }
  // The lines written leave the pane together: one change of the widget
  // rather than one per line.
  const int count = meDataHarvest->Count();
  int written = 0;
  try {
    for (; written < count; ++written) {
      std::string line = meDataHarvest->Get(written);
      if (boTrimEndsL) line = DataLogText(line);
      if (!(boSkipEmptyLines && line.empty())) LineToFileNS4(line, dfHndlNS4);
    }
  } catch (...) {
    // The failed line and all after it stay in the pane for the next flush;
    // closing syncs the lines that did leave it.
    meDataHarvest->DeleteFirst(written);
    HearHarvest(harvest.Written(written, count, false));
    try {
      dfHndlNS4.Close();
    } catch (...) {
    }
    throw;
  }
  meDataHarvest->DeleteFirst(written);
  const int64_t size = dfHndlNS4.Size();
  FileCloseNS4(dfHndlNS4, bErrCodeL);
  if (anything) harvest.LogLeftAt(size);
  HearHarvest(harvest.Written(written, count, true));
}

void TTavloF1::FileOpenRewriteOrAppendNS4(const std::string& sPathNS4L, const std::string& sFileNameNS4L,
                                          TTextFile& dfHndlNS4L, uint8_t& bErrCodeNS4L) {
  bErrCodeNS4L = 0;
  const std::string sPathPlusNameL = sPathNS4L + sFileNameNS4L;
  if (!DataLogExists(sPathPlusNameL)) {
    TMemo& notes = *Tavlo_readings_f1->meTmpMemoForDevelMsgs;
    notes.Clear();
    for (const auto& l : DataLogPreamble(sPathPlusNameL)) notes.Add(l);
    std::vector<std::string> lines = notes.Lines();
    const std::vector<std::string> header = harvest.HeaderForNewLog();
    lines.insert(lines.end(), header.begin(), header.end());
    try {
      TTextFile::CreateNew(sPathPlusNameL, lines);
      HearHarvest(harvest.LogMade());
    } catch (const std::exception& e) {
      // Like a full disk, not a reason to stop: the lines wait in the
      // journal and the pane, and every flush tries again.
      HearHarvest(harvest.LogNotMade(WhyNotMade(sPathPlusNameL, e.what())));
      bErrCodeNS4L = 1;
      return;
    }
  }
  dfHndlNS4L.OpenForAppend(sPathPlusNameL);
}

void TTavloF1::LineToFileNS4(const std::string& sToGoToDiskFileNS4, TTextFile& dfHndlNS4L) {
  dfHndlNS4L.WriteLine(sToGoToDiskFileNS4);
}

void TTavloF1::FileCloseNS4(TTextFile& dfHndlNS4L, uint8_t& bErrCodeNS4L) {
  bErrCodeNS4L = 0;
  dfHndlNS4L.Close();
}

}  // namespace tavlo
