#pragma once
// A manual page checked against the --help it documents: both must name the
// same options, and man must render the page without a warning.
#include <QProcess>
#include <regex>
#include <set>
#include <string>

#include "platform/FileSystem.h"

namespace tavlo::test {

// The long options a help text lists, one per line beginning "  --".
inline std::set<std::string> HelpOptions(const std::string& help) {
  std::set<std::string> out;
  const std::regex option(R"((?:^|\n)  (--[a-z][a-z-]*))");
  for (std::sregex_iterator m(help.begin(), help.end(), option), end; m != end; ++m) out.insert((*m)[1]);
  return out;
}

// The options a page's OPTIONS section describes (".TP" then ".B \-\-name" or
// ".BI \-\-name ...").
inline std::set<std::string> ManPageOptions(const std::string& page) {
  std::set<std::string> out;
  const size_t from = page.find(".SH OPTIONS");
  const size_t to = page.find(".SH ", from + 1);
  if (from == std::string::npos) return out;
  const std::string section = page.substr(from, to == std::string::npos ? std::string::npos : to - from);
  const std::regex option(R"(\.TP\n\.BI? \\-\\-([a-z][a-z\\-]*))");
  for (std::sregex_iterator m(section.begin(), section.end(), option), end; m != end; ++m) {
    std::string name = (*m)[1];
    for (size_t at; (at = name.find("\\-")) != std::string::npos;) name.replace(at, 2, "-");
    out.insert("--" + name);
  }
  return out;
}

// What man says when it renders the page: empty when it had nothing to warn
// about.
inline std::string ManWarnings(const std::string& path) {
  QProcess man;
  man.setProcessChannelMode(QProcess::SeparateChannels);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("MANWIDTH", "80");
  env.insert("LC_ALL", "C.UTF-8");
  man.setProcessEnvironment(env);
  man.start("man", {"--warnings", "-E", "UTF-8", "-l", QString::fromStdString(path)});
  if (!man.waitForFinished(30000)) return "man did not finish";
  if (man.exitCode() != 0) return "man failed: " + man.readAllStandardError().toStdString();
  return man.readAllStandardError().toStdString();
}

}  // namespace tavlo::test
