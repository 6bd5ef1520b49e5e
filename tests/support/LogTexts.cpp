/*
 * Builds the expected log text as lists of lines, which CrLf turns into file bytes. The file and
 * pane headers come from one builder, so they can differ only in the single-space line.
 */
#include "support/LogTexts.h"

namespace tavlo::test {

// The space after "would" is part of the expected text.
const Lines KPreamble = {
    "DtLgTavlo.txt did not exist when",
    "Tavlo launched, so program created this.",
    "It started as an empty file, but would ",
    "have acquired headings and data soon.",
    "---",
};

namespace {
Lines Header(const Lines& params, bool inPane) {
  Lines out = {
      "=== Defined data types:",
      "0: Counter or Analog value: 4 decimal digits- eg 0000-9999",
      "1: Tture- C milli degrees eg -2215 for -22.15",
      "2: Four decimal digits- coding 2 states implied",
      "=== Parameter settings:",
  };
  // The parameter lines sit between their heading and the fixed notes, in the order given.
  out.insert(out.end(), params.begin(), params.end());
  out.insert(out.end(), {
                            "In each record... if this line has been kept up to date!...",
                            "---",
                            "The \"too many spaces\" are there to keep fields",
                            "fixed width, with provision for how large they",
                            "may become.",
                        });
  if (inPane) out.push_back(" ");
  out.push_back("Date/time stamp, Channel, Datum, liCycles");
  return out;
}

Lines DefaultParams() {
  Lines params;
  // Gives "0: Tture-..." to "3: Tture-...", numbered from zero.
  for (int n = 0; n <= 3; ++n) params.push_back(std::to_string(n) + ": Tture- C milli degrees eg -2215 for -22.15");
  return params;
}
}  // namespace

Lines HeaderInFile(const Lines& params) { return Header(params, false); }
Lines DefaultHeaderInFile() { return Header(DefaultParams(), false); }
Lines DefaultHeaderInPane() { return Header(DefaultParams(), true); }

std::string CrLf(const Lines& lines) {
  std::string out;
  // The last line gets its ending too: "a", "b" becomes "a\r\nb\r\n", and no lines give an empty
  // string.
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// The left operand is a copy, so the caller's list, even KPreamble, stays unchanged.
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace tavlo::test
