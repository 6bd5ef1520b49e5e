/*
 * Reads text in the Prometheus exposition format into families of samples and throws at the first
 * rule it finds broken, so a caller gets either the whole result or an exception. One pass goes
 * line by line: HELP and TYPE lines fill in a family, and a sample line is split into name,
 * labels, value and timestamp, then filed under its family. Sets kept for the length of the pass
 * catch repeats and samples out of order. The two lookups then search the finished result.
 */
#include "publish/Exposition.h"

#include <cstdlib>
#include <regex>
#include <set>
#include <stdexcept>

namespace tavlo::test {

namespace {

bool IsMetricName(const std::string& s) {
  static const std::regex re("[a-zA-Z_:][a-zA-Z0-9_:]*");
  return std::regex_match(s, re);
}

bool IsLabelName(const std::string& s) {
  static const std::regex re("[a-zA-Z_][a-zA-Z0-9_]*");
  // Names that begin with two underscores match the pattern but are refused, so "__name__" fails
  // while "_name" passes.
  return std::regex_match(s, re) && s.rfind("__", 0) != 0;
}

// Go's ParseFloat as the format uses it: decimal or exponent notation, and
// the special values NaN, +Inf, -Inf.
bool ParseValue(const std::string& s, double& v) {
  if (s == "NaN" || s == "+Inf" || s == "-Inf" || s == "Inf") {
    v = std::strtod(s == "NaN" ? "nan" : s == "-Inf" ? "-inf" : "inf", nullptr);
    return true;
  }
  // The pattern must match the whole string before strtod sees it, since strtod alone would also
  // take "0x1F" or stop quietly at trailing text. On false, v is left as it was.
  static const std::regex re("[-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][-+]?[0-9]+)?");
  if (!std::regex_match(s, re)) return false;
  v = std::strtod(s.c_str(), nullptr);
  return true;
}

// Carries the number of the faulty line, counted from 1 with blank and comment lines included; 0
// stands for the text as a whole.
struct TFault : std::runtime_error {
  TFault(size_t line, const std::string& why) : std::runtime_error("line " + std::to_string(line) + ": " + why) {}
};

// HELP text: only \\ and \n are escapes.
std::string Unescape(const std::string& s, size_t line, bool quoteToo) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      if (quoteToo && s[i] == '"') throw TFault(line, "unescaped quote in a label value");
      out += s[i];
      continue;
    }
    if (++i == s.size()) throw TFault(line, "backslash at the end");
    if (s[i] == '\\') out += '\\';
    else if (s[i] == 'n') out += '\n';
    else if (quoteToo && s[i] == '"') out += '"';
    else throw TFault(line, std::string("unknown escape \\") + s[i]);
  }
  return out;
}

}  // namespace

// The pointer leads into families, so it must not outlive this object or a change to that list.
const TExpoFamily* TExposition::Family(const std::string& name) const {
  for (const auto& f : families)
    if (f.name == name) return &f;
  return nullptr;
}

// The labels must match in full, not as a subset. The name is the sample's own, so a histogram's
// "x_sum" is found under family "x".
std::optional<double> TExposition::Value(const std::string& name, const TLabels& labels) const {
  for (const auto& f : families)
    for (const auto& s : f.samples)
      if (s.name == name && s.labels == labels) return s.value;
  return std::nullopt;
}

TExposition ParseExposition(const std::string& text) {
  TExposition out;
  // The loop below relies on this: with a final line break, find always succeeds and from moves
  // past it each time.
  if (!text.empty() && text.back() != '\n') throw TFault(0, "the last line has no line break");
  std::set<std::string> typed, helped, closed;
  std::set<std::pair<std::string, TLabels>> series;
  // Finds the family or adds an empty one, so a name that has only a HELP or TYPE line still
  // appears in the result.
  auto family = [&](const std::string& name) -> TExpoFamily& {
    for (auto& f : out.families)
      if (f.name == name) return f;
    out.families.push_back({name, "", std::nullopt, {}});
    return out.families.back();
  };
  std::string current;  // family of the samples just read
  size_t lineNo = 0, from = 0;
  while (from < text.size()) {
    const size_t nl = text.find('\n', from);
    const std::string line = text.substr(from, nl - from);
    from = nl + 1;
    ++lineNo;
    if (line.find('\r') != std::string::npos) throw TFault(lineNo, "carriage return");
    if (line.empty()) continue;
    if (line[0] == '#') {
      static const std::regex meta("# (HELP|TYPE) ([^ ]+)(?: (.*))?");
      std::smatch m;
      if (!std::regex_match(line, m, meta)) continue;  // an ordinary comment
      const std::string name = m[2];
      if (!IsMetricName(name)) throw TFault(lineNo, "bad metric name " + name);
      if (m[1] == "TYPE") {
        static const std::set<std::string> types{"counter", "gauge", "histogram", "summary", "untyped"};
        // A TYPE line with no type leaves the third group empty and ends here too.
        if (!types.count(m[3])) throw TFault(lineNo, "unknown type " + std::string(m[3]));
        if (!typed.insert(name).second) throw TFault(lineNo, "second TYPE for " + name);
        if (!family(name).samples.empty()) throw TFault(lineNo, "TYPE after the samples of " + name);
        family(name).type = m[3];
      } else {
        if (!helped.insert(name).second) throw TFault(lineNo, "second HELP for " + name);
        family(name).help = Unescape(m[3], lineNo, false);
      }
      continue;
    }
    // name [{labels}] value [timestamp]
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    TExpoSample sample;
    sample.name = line.substr(0, i);
    if (!IsMetricName(sample.name)) throw TFault(lineNo, "bad metric name " + sample.name);
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (true) {
        if (i < line.size() && line[i] == '}') {
          ++i;
          break;
        }
        const size_t eq = line.find('=', i);
        if (eq == std::string::npos) throw TFault(lineNo, "label without =");
        const std::string lname = line.substr(i, eq - i);
        if (!IsLabelName(lname)) throw TFault(lineNo, "bad label name " + lname);
        if (eq + 1 >= line.size() || line[eq + 1] != '"') throw TFault(lineNo, "label value not quoted");
        // A backslash skips the character after it, so an escaped quote does not end the value: in
        // a="x\"y" the scan starts at 3, jumps from 4 to 6 and stops at 7.
        size_t j = eq + 2;
        while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
        if (j >= line.size()) throw TFault(lineNo, "label value not closed");
        const std::string value = Unescape(line.substr(eq + 2, j - eq - 2), lineNo, true);
        if (!sample.labels.emplace(lname, value).second) throw TFault(lineNo, "label " + lname + " twice");
        i = j + 1;
        // A comma may be followed directly by the closing brace, so {a="1",} is accepted.
        if (i < line.size() && line[i] == ',') ++i;
        else if (i >= line.size() || line[i] != '}') throw TFault(lineNo, "labels not separated by commas");
      }
    }
    if (i >= line.size() || line[i] != ' ') throw TFault(lineNo, "no space before the value");
    const std::string rest = line.substr(i + 1);
    const size_t sp = rest.find(' ');
    if (!ParseValue(rest.substr(0, sp), sample.value)) throw TFault(lineNo, "value is not a number: " + rest);
    if (sp != std::string::npos) {
      static const std::regex ts("-?[0-9]+");
      if (!std::regex_match(rest.substr(sp + 1), ts)) throw TFault(lineNo, "bad timestamp");
    }
    // The family a sample belongs to: histograms and summaries add suffixes.
    std::string fname = sample.name;
    // The suffix is dropped only if the base is already typed as histogram or summary, so TYPE
    // must come first; a plain counter named "jobs_count" stays its own family.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s = suffix;
      if (fname.size() > s.size() && fname.compare(fname.size() - s.size(), s.size(), s) == 0) {
        const std::string base = fname.substr(0, fname.size() - s.size());
        const TExpoFamily* f = out.Family(base);
        if (f && (f->type == "histogram" || f->type == "summary")) fname = base;
      }
    }
    // A family is closed once another one's samples begin, so the order a, b, a throws at the
    // second a.
    if (fname != current) {
      if (closed.count(fname)) throw TFault(lineNo, "samples of " + fname + " are not together");
      if (!current.empty()) closed.insert(current);
      current = fname;
    }
    // The timestamp is not part of the key, so the same name and labels at two times is still a
    // repeat.
    if (!series.emplace(sample.name, sample.labels).second) throw TFault(lineNo, "series twice: " + sample.name);
    family(fname).samples.push_back(sample);
  }
  return out;
}

}  // namespace tavlo::test
