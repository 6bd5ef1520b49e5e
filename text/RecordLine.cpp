/*
 * Writes the data log's record lines and channel header lines, reads the header lines back, and
 * tells why a number cannot be a datum. The builders apply no limits themselves, so a caller with
 * a number from a named channel asks RecordDatumProblem first.
 */
#include "text/RecordLine.h"

#include <algorithm>

#include "text/DoneWithLib.h"

namespace tavlo {

std::string BuildRecordLine(const TDateTime& when, int channel, const std::string& datum, int64_t cycles) {
  return SBuildQelDateTime(when, KRecordStampParts) + "," + std::to_string(channel) + "," +
         SAddSpacesLeft(datum, KRecordFieldWidth) + "," + SAddSpacesLeft(std::to_string(cycles), KRecordFieldWidth);
}

std::string RecordDatumLengthProblem(uint64_t length) {
  if (length <= KRecordDatumMax) return std::string();
  return "too long: " + std::to_string(length) + " characters (at most " + std::to_string(KRecordDatumMax) + ")";
}

// Both limits are needed: sixteen digits and a point make 17 characters, which pass the length
// test but not the digit count.
std::string RecordDatumProblem(std::string_view number) {
  if (std::string problem = RecordDatumLengthProblem(number.size()); !problem.empty()) return problem;
  size_t digits = 0;
  for (char c : number) digits += c >= '0' && c <= '9';
  if (digits > KRecordDatumDigitsMax)
    return "too many digits: " + std::to_string(digits) + " (at most " + std::to_string(KRecordDatumDigitsMax) + ")";
  return std::string();
}

std::string BuildChannelHeaderLine(const TChannelHeader& h) {
  return "Channel " + std::to_string(h.channel) + ": " + h.name + ", " + h.unit + ", " +
         (h.rule.empty() ? "" : h.rule + ", ") + h.read;
}

bool ParseChannelHeaderLine(std::string_view line, TChannelHeader& out) {
  constexpr std::string_view KStart = "Channel ";
  if (!line.starts_with(KStart)) return false;
  std::string_view rest = line.substr(KStart.size());
  // One or two digits, no leading zero.
  size_t digits = 0;
  int channel = 0;
  // Reads up to three digits so that "Channel 123: " is seen as too long and refused, not taken as
  // channel 12.
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9')
    channel = channel * 10 + (rest[digits++] - '0');
  if (digits == 0 || digits > 2 || (digits == 2 && rest[0] == '0') || channel > KChannelHeaderMax ||
      rest.substr(digits, 2) != ": ")
    return false;
  rest = rest.substr(digits + 2);
  const size_t nameEnd = rest.find(", ");
  if (nameEnd == std::string_view::npos) return false;
  const size_t unitEnd = rest.find(", ", nameEnd + 2);
  if (unitEnd == std::string_view::npos) return false;
  // `out` is first touched here, after the last check, so a refused line leaves it unchanged.
  out.channel = channel;
  out.name = std::string(rest.substr(0, nameEnd));
  out.unit = std::string(rest.substr(nameEnd + 2, unitEnd - nameEnd - 2));
  std::string_view read = rest.substr(unitEnd + 2);
  out.rule.clear();
  // A rule stands before the Read text, which begins with its kind.
  if (!read.starts_with("regex:") && !read.starts_with("json:")) {
    // npos is the largest size_t, so min picks whichever marker is found, or the earlier of two.
    // "logged as reading * 0.01, json:/t" splits into that rule and "json:/t"; with no marker the
    // whole text stays as Read. A text that already begins with its kind is not searched, since a
    // pattern may itself contain ", json:".
    const size_t at = std::min(read.find(", regex:"), read.find(", json:"));
    if (at != std::string_view::npos) {
      out.rule = std::string(read.substr(0, at));
      read = read.substr(at + 2);
    }
  }
  out.read = std::string(read);
  return true;
}

}  // namespace tavlo
