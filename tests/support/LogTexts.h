#pragma once
// The fixed texts of the data log, as a reader of the file expects them.
#include <string>
#include <vector>

namespace tavlo::test {

using Lines = std::vector<std::string>;

// The five lines a new data log starts with.
extern const Lines KPreamble;

// A run's header block as the file gets it, with the given parameter lines.
Lines HeaderInFile(const Lines& params);
// The same with the four parameters at their default data type 1.
Lines DefaultHeaderInFile();
// The header as the harvest pane holds it: with the single-space line that
// the flush drops.
Lines DefaultHeaderInPane();

// Every line followed by CR LF.
std::string CrLf(const Lines& lines);
Lines operator+(Lines a, const Lines& b);

}  // namespace tavlo::test
