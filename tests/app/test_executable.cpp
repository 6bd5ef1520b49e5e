// The built program itself: started in a folder of its own, ended by SIGTERM
// as a logout or service stop would, it leaves a complete settings file and
// a headed data log behind.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTest>
#include <csignal>

#include "platform/FileSystem.h"
#include "support/LogTexts.h"
#include "support/TempDir.h"

using tavlo::ReadFileBytes;
using tavlo::test::TempDir;
using tavlo::test::operator+;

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
  EXPECT_EQ(log, tavlo::test::CrLf(tavlo::test::KPreamble + tavlo::test::DefaultHeaderInFile()));
  EXPECT_EQ(Lines(log).size(), 20u);
}
