#pragma once
// A strict reader of the Prometheus text exposition format 0.0.4, as a
// scraper takes it: any line it would not accept throws, naming the line.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::test {

using TLabels = std::map<std::string, std::string>;

struct TExpoSample {
  std::string name;
  TLabels labels;
  double value = 0;
};

struct TExpoFamily {
  std::string name;
  std::string type;  // empty when no TYPE line names it
  std::optional<std::string> help;
  std::vector<TExpoSample> samples;
};

struct TExposition {
  std::vector<TExpoFamily> families;  // in the order they appear
  const TExpoFamily* Family(const std::string& name) const;
  // The value of the one series with exactly these labels.
  std::optional<double> Value(const std::string& name, const TLabels& labels = {}) const;
};

// Throws std::runtime_error("line N: why") at the first fault: a bad metric or
// label name, a bad escape, a value that is not a number, a second TYPE or
// HELP for a name, a TYPE after the family's samples, a family whose samples
// are not together, the same series twice, a missing final line break.
TExposition ParseExposition(const std::string& text);

}  // namespace tavlo::test
