// The flush of the harvest pane into the data log file.
#include <sys/stat.h>

#include "app/tavlo_readings_u1.h"
#include "app/tavlou1.h"
#include "datalog/journal.h"
#include "platform/Errors.h"

namespace tavlo {

namespace {
// Anything of that name counts, a folder too: the open then fails with the
// system's reason (kept in the report, lines kept in the pane) instead of
// claiming the log is missing and closing the program. A link that leads
// nowhere counts as missing, and creating the log over it fails.
bool DataLogExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

void TTavloF1::ConsiderWriteToDataLogFile(bool boTrimEndsL, bool boSkipEmptyLines) {
  try {
    WriteHarvestToDataLog(boTrimEndsL, boSkipEmptyLines);
  } catch (...) {
    BoundHarvestPane();
    throw;
  }
}

// While the data log cannot be written the pane would grow by a line a
// cycle for as long as that lasts. Lines the journal holds can go: the next
// flush writes them from there.
void TTavloF1::BoundHarvestPane() {
  const int journaled = meDataHarvest->Count() - liHarvestNotJournaled;
  int drop = 0;
  while (drop < journaled && meDataHarvest->Count() - drop > KHarvestPaneLinesMax) ++drop;
  size_t bytes = meDataHarvest->Bytes();
  for (int i = 0; i < drop; ++i) bytes -= meDataHarvest->Get(i).size();
  while (drop < journaled && drop < meDataHarvest->Count() - 1 && bytes > KMemoMaxBytes) {
    bytes -= meDataHarvest->Get(drop).size();
    ++drop;
  }
  for (int i = 0; i < drop; ++i) meDataHarvest->Delete(0);
  liHarvestDropped += drop;
}

void TTavloF1::WriteHarvestToDataLog(bool boTrimEndsL, bool boSkipEmptyLines) {
  uint8_t bErrCodeL = 0;
  sPathNS4 = "";
  sFileNameNS4 = KDataLogFileName;
  FileOpenRewriteOrAppendNS4(sPathNS4, sFileNameNS4, dfHndlNS4, bErrCodeL);
  if (bErrCodeL != 0) return;
  if (liHarvestDropped > 0) {
    // The lines the pane let go come first, from the journal, which holds
    // them and the pane's older lines in order; it knows which of them a
    // failed flush had written already.
    dfHndlNS4.Close();
    const TJournalRecovery r = RecoverJournal(KDataLogFileName);
    if (!r.error.empty()) throw EInOutError(r.error);
    const int journaled = meDataHarvest->Count() - liHarvestNotJournaled;
    for (int i = 0; i < journaled; ++i) meDataHarvest->Delete(0);
    liHarvestDropped = 0;
    if (dfJournal) {
      dfJournal->Empty();
      boJournalInStep = true;
    }
    liHarvestNotJournaled = 0;
    dfHndlNS4.OpenForAppend(KDataLogFileName);
  }
  // The lines written leave the pane together: one change of the widget
  // rather than one per line.
  int written = 0;
  try {
    for (; written < meDataHarvest->Count(); ++written) {
      std::string line = meDataHarvest->Get(written);
      if (boTrimEndsL) line = DataLogText(line);
      if (!(boSkipEmptyLines && line.empty())) LineToFileNS4(line, dfHndlNS4);
    }
  } catch (...) {
    // The failed line and all after it stay in the pane for the next flush;
    // closing syncs the lines that did leave it.
    meDataHarvest->DeleteFirst(written);
    try {
      dfHndlNS4.Close();
    } catch (...) {
    }
    throw;
  }
  meDataHarvest->DeleteFirst(written);
  FileCloseNS4(dfHndlNS4, bErrCodeL);
  stats.recordsLogged = stats.recordsMade;
  boRunHeaderLogged = true;
  // Only now, with the lines synced in the log, may their other copy go.
  HarvestJournalFlushed();
}

void TTavloF1::FileOpenRewriteOrAppendNS4(const std::string& sPathNS4L, const std::string& sFileNameNS4L,
                                          TTextFile& dfHndlNS4L, uint8_t& bErrCodeNS4L) {
  bErrCodeNS4L = 0;
  const std::string sPathPlusNameL = sPathNS4L + sFileNameNS4L;
  if (!DataLogExists(sPathPlusNameL)) {
    TMemo& notes = *Tavlo_readings_f1->meTmpMemoForDevelMsgs;
    notes.Clear();
    for (const auto& l : DataLogPreamble(sPathPlusNameL)) notes.Add(l);
    // A log removed while the run goes on is begun again as a run begins
    // it: records under no header would belong to no run.
    if (boRunHeaderLogged)
      for (const auto& l : sRunHeader)
        if (!DataLogText(l).empty()) notes.Add(DataLogText(l));
    try {
      TTextFile::CreateNew(sPathPlusNameL, notes.Lines());
    } catch (const std::exception&) {
      // Reported below: the file is still missing.
    }
  }
  if (!DataLogExists(sPathPlusNameL)) {
    Sm("The file you were trying to access does not exist yet. The routine FileOpenRewriteOrAppendNS4 "
       "needs to be expanded. The application cannot proceed unless you first create that file by hand, "
       "and then restart application. Will close when you click \"OK\". The file's name: " +
       sPathPlusNameL);
    close();
    bErrCodeNS4L = 1;
    return;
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
