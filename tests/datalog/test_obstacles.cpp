// Things that are no plain file put where the built program keeps its files
// (a pipe someone holds open but never reads, a socket, a folder), while it
// runs and before it starts with lines waiting in its journal: the program
// goes on fetching, never hangs, ends within a second of SIGTERM, and every
// reading it took is in the data log once the obstacle is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>

#include "datalog/journal.h"
#include "platform/FileSystem.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

// A device whose channel-1 reading is the number of the page.
std::string Page(int n) {
  char data[64];
  std::snprintf(data, sizeof data, "ABCD0123%05d0,021.47,065.20", n);
  return "<html>\r\n<head>\r\n<title>Device</title>\r\n</head>\r\n<!--NeXtLiNe4QRXdf001-->\r\n" +
         std::string(data) + "\r\n</html>\r\n";
}

enum class TObstacle { Pipe, Socket, Folder };

// What stands in a file's place; the pipe is held open for reading, so that
// opening it to write succeeds and only its writes would wait.
class TPut {
public:
  TPut(const std::string& path, TObstacle what) : path_(path), what_(what) {
    // What the program wrote there so far is kept aside, not lost.
    if (std::filesystem::exists(path)) std::filesystem::rename(path, path + ".aside");
    switch (what) {
      case TObstacle::Pipe:
        EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
        reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(reader_, 0);
        break;
      case TObstacle::Socket: {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
        ::close(fd);
        break;
      }
      case TObstacle::Folder: EXPECT_EQ(::mkdir(path.c_str(), 0755), 0); break;
    }
  }
  ~TPut() {
    if (reader_ >= 0) ::close(reader_);
    std::error_code ec;
    // Only the obstacle goes: a file the program put there instead stays.
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) std::filesystem::remove_all(path_, ec);
  }
  TPut(const TPut&) = delete;
  TPut& operator=(const TPut&) = delete;

private:
  std::string path_;
  TObstacle what_;
  int reader_ = -1;
};

class TProgram {
public:
  TProgram(const std::string& settings, const std::string& dir) {
    p_.setProgram(TAVLO_EXE_PATH);
    p_.setArguments({"--headless", "--cycle-ms", "20", "--dir", QString::fromStdString(dir), "--settings",
                     QString::fromStdString(settings)});
    p_.setProcessChannelMode(QProcess::MergedChannels);
    p_.start();
  }
  bool Started() { return p_.waitForStarted(30000); }
  bool Running() const { return p_.state() == QProcess::Running; }
  // Milliseconds from SIGTERM to its end; -1 when it did not end in 10 s.
  qint64 Stop() {
    QElapsedTimer took;
    took.start();
    ::kill(static_cast<pid_t>(p_.processId()), SIGTERM);
    if (!p_.waitForFinished(10000)) {
      p_.kill();
      p_.waitForFinished(10000);
      return -1;
    }
    return took.elapsed();
  }
  std::string Said() { return p_.readAll().toStdString(); }

private:
  QProcess p_;
};

}  // namespace

TEST(Obstacles, NothingInTheFolderHoldsTheProgramOrLosesAReading) {
  std::atomic<int> served{0};
  TLoopbackServer device([&](const std::string&) { return TLoopbackReply(TLoopbackServer::response(200, Page(++served))); });
  const char* names[] = {KDataLogFileName, "DtLgTavlo.txt.pending", "TmpFrmWeb.txt", "ErrLgTavlo.txt"};
  const std::pair<TObstacle, const char*> obstacles[] = {
      {TObstacle::Pipe, "a pipe held open"}, {TObstacle::Socket, "a socket"}, {TObstacle::Folder, "a folder"}};
  // Readings a run before left in the journal, numbered apart from the pages.
  const std::string waiting = "26c14n05,1,90001,    0\r\n26c14n05,1,90002,    1\r\n";
  for (const char* name : names)
    for (const auto& [obstacle, what] : obstacles)
      for (const bool atStart : {true, false}) {
        SCOPED_TRACE(std::string(what) + " at " + name + (atStart ? ", before the start" : ", while running"));
        TempDir dir;
        const std::string settings = dir.file("Tavloini.txt");
        WriteFileAtomically(settings, "[MainElements]\r\nIPAddr=" + device.url("") + "\r\n");
        const std::string work = dir.file("work");
        ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
        const std::string path = work + "/" + name;
        const std::string journal = work + "/DtLgTavlo.txt.pending";
        const bool journalBlocked = std::string(name) == "DtLgTavlo.txt.pending";
        if (atStart && !journalBlocked)
          WriteFileAtomically(journal, "=== pending since data log creation\r\n" + waiting);
        const int first = served.load() + 1;
        {
          std::unique_ptr<TPut> put;
          if (atStart) put = std::make_unique<TPut>(path, obstacle);
          TProgram program(settings, work);
          ASSERT_TRUE(program.Started());
          // Fetches go on, whatever stands there.
          auto fetches = [&](int n) {
            const int until = served.load() + n;
            for (int i = 0; i < 500 && served.load() < until && program.Running(); ++i) QTest::qWait(10);
            return served.load() >= until;
          };
          ASSERT_TRUE(fetches(20)) << program.Said();
          if (!atStart) {
            put = std::make_unique<TPut>(path, obstacle);
            // Long enough for a flush into it, and a pipe's worth of lines.
            ASSERT_TRUE(fetches(60)) << program.Said();
          }
          const qint64 took = program.Stop();
          EXPECT_GE(took, 0) << "did not end";
          EXPECT_LT(took, 1000) << program.Said();
        }
        const int last = served.load();
        // Gone the obstacle, the next start writes what waited.
        {
          TProgram program(settings, work);
          ASSERT_TRUE(program.Started());
          for (int i = 0; i < 300 && served.load() < last + 3; ++i) QTest::qWait(10);
          EXPECT_LT(program.Stop(), 1000);
        }
        std::string log = ReadFileBytes(work + "/" + KDataLogFileName);
        if (std::filesystem::exists(work + "/" + KDataLogFileName + ".aside"))
          log = ReadFileBytes(work + "/" + KDataLogFileName + ".aside") + log;
        std::map<int, int> count;
        const std::regex record(R"(\d\d[1-9a-c]\d\d[a-x]\d\d,1,(\d{5}),\s*\d+)");
        size_t start = 0;
        for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
          std::smatch m;
          const std::string line = log.substr(start, end - start);
          if (std::regex_match(line, m, record)) ++count[std::stoi(m[1])];
        }
        // The page answered as the stop came may not have become a reading.
        for (int page = first; page < last; ++page) EXPECT_EQ(count[page], 1) << "page " << page;
        if (atStart && !journalBlocked) {
          EXPECT_EQ(count[90001], 1);
          EXPECT_EQ(count[90002], 1);
        }
      }
}
