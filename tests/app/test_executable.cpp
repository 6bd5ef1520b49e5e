// The built program itself: started in a folder of its own, ended by SIGTERM
// as a logout or service stop would, it leaves a complete settings file and
// a headed data log behind.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTest>
#include <csignal>

#include "platform/FileSystem.h"
#include "support/TempDir.h"

using tavlo::ReadFileBytes;
using tavlo::test::TempDir;

namespace {
std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    out.push_back(bytes.substr(start, end - start));
  EXPECT_EQ(start, bytes.size()) << "last line without CR LF";
  return out;
}
}  // namespace

TEST(Executable, SigtermClosesNormallyAndLeavesSettingsAndDataLog) {
  TempDir exeDir, workDir;
  // The settings file lives beside the executable, so the program runs from
  // a copy in a folder of its own.
  const QString exe = QString::fromStdString(exeDir.file("tavlo"));
  ASSERT_TRUE(QFile::copy(TAVLO_EXE_PATH, exe));
  QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner);

  QProcess p;
  p.setProgram(exe);
  p.setWorkingDirectory(QString::fromStdString(workDir.path()));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  p.setProcessEnvironment(env);
  p.start();
  ASSERT_TRUE(p.waitForStarted(30000));
  // Nothing on disk shows the first activation, so give the program a while
  // to come up; activation follows the first show at once.
  QTest::qWait(2000);
  ASSERT_EQ(p.state(), QProcess::Running) << p.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  ASSERT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0);

  const std::vector<std::string> ini = Lines(ReadFileBytes(exeDir.file("Tavloini.txt")));
  std::vector<std::string> shape;  // section headers and key names, in order
  for (const std::string& l : ini) {
    if (l.empty()) continue;
    shape.push_back(l[0] == '[' ? l : l.substr(0, l.find('=')));
  }
  std::vector<std::string> want = {"[MainElements]", "IPAddr", "Page", "SaveTo", "Extension",
                                   "CodeForTypeOfDataSource", "HowOftenCrudeControl", "WhereFmtCodeLineIs",
                                   "[WindowPosnAndSize]"};
  for (const char* w : {"Main", "Readings", "Graph"})
    for (const char* d : {"Left", "Top", "Width", "Height"}) want.push_back(std::string(w) + d);
  for (const char* s : {"[Times]", "StartHr", "LastHr", "[PointPlotting]"}) want.push_back(s);
  for (int n = 0; n <= 7; ++n) {
    want.push_back("Offset " + std::to_string(n));
    want.push_back("ScaleFactorx1000 " + std::to_string(n));
  }
  want.push_back("[OtherParamSettings]");
  for (int n = 0; n <= 7; ++n) want.push_back("DataTypeCode " + std::to_string(n));
  EXPECT_EQ(shape, want);
  EXPECT_EQ(want.size(), 45u + 5u);
  // The windows come back where they were put.
  for (const char* kv : {"MainLeft=10", "MainTop=10", "MainWidth=400", "MainHeight=300", "ReadingsLeft=660",
                         "ReadingsWidth=320", "GraphTop=400", "GraphHeight=248"})
    EXPECT_NE(std::find(ini.begin(), ini.end(), kv), ini.end()) << kv;

  const std::string log = ReadFileBytes(workDir.file("DtLgTavlo.txt"));
  const std::string crlf = "\r\n";
  const std::string tture = "Tture- C milli degrees eg -2215 for -22.15";
  EXPECT_EQ(log,
            "DtLgTavlo.txt did not exist when\r\nTavlo launched, so program created this.\r\n"
            "It started as an empty file, but would \r\nhave acquired headings and data soon.\r\n---\r\n"
            "=== Defined data types:\r\n0: Counter or Analog value: 4 decimal digits- eg 0000-9999\r\n"
            "1: " + tture + crlf + "2: Four decimal digits- coding 2 states implied\r\n=== Parameter settings:\r\n"
            "0: " + tture + crlf + "1: " + tture + crlf + "2: " + tture + crlf + "3: " + tture + crlf +
            "In each record... if this line has been kept up to date!...\r\n---\r\n"
            "The \"too many spaces\" are there to keep fields\r\nfixed width, with provision for how large they\r\n"
            "may become.\r\nDate/time stamp, Channel, Datum, liCycles\r\n");
  EXPECT_EQ(Lines(log).size(), 20u);
}
