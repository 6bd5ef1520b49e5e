/*
 * Writes the data log's record and channel header lines, reads the header lines back and says why
 * a number cannot be logged. Building a record checks nothing, so the limits hold only if a
 * number's text goes through RecordDatumProblem beforehand.
 */
#include "text/RecordLine.h"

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

std::string RecordDatumProblem(std::string_view number) {
  // Length comes first, then digits: "-1234567890.12345" passes with 17 characters and 15 digits,
  // while 16 bare digits pass the length and fail the count.
  if (std::string problem = RecordDatumLengthProblem(number.size()); !problem.empty()) return problem;
  size_t digits = 0;
  for (char c : number) digits += c >= '0' && c <= '9';
  if (digits > KRecordDatumDigitsMax)
    return "too many digits: " + std::to_string(digits) + " (at most " + std::to_string(KRecordDatumDigitsMax) + ")";
  return std::string();
}

std::string BuildChannelHeaderLine(const TChannelHeader& h) {
  return "Channel " + std::to_string(h.channel) + ": " + h.name + ", " + h.unit + ", " + h.read;
}

bool ParseChannelHeaderLine(std::string_view line, TChannelHeader& out) {
  constexpr std::string_view KStart = "Channel ";
  // The size check guarantees that the digit and the ": " after it can be read.
  if (!line.starts_with(KStart) || line.size() < KStart.size() + 3) return false;
  const char digit = line[KStart.size()];
  if (digit < '0' || digit > '0' + KChannelHeaderMax || line.substr(KStart.size() + 1, 2) != ": ") return false;
  std::string_view rest = line.substr(KStart.size() + 3);
  const size_t nameEnd = rest.find(", ");
  if (nameEnd == std::string_view::npos) return false;
  // The search starts right behind the first separator, so an empty unit is found as such. Later
  // commas stay in the Read text.
  const size_t unitEnd = rest.find(", ", nameEnd + 2);
  if (unitEnd == std::string_view::npos) return false;
  // `out` is written after the last check, so a refused line leaves it untouched.
  out.channel = digit - '0';
  out.name = std::string(rest.substr(0, nameEnd));
  out.unit = std::string(rest.substr(nameEnd + 2, unitEnd - nameEnd - 2));
  out.read = std::string(rest.substr(unitEnd + 2));
  return true;
}

}  // namespace tavlo
