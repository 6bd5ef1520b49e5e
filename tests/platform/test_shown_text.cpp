// Text shown as the device wrote it: UTF-8 when the bytes are valid UTF-8,
// else Latin-1; the bytes themselves are kept as they came.
#include <gtest/gtest.h>

#include "platform/Memo.h"
#include "platform/ShownText.h"
#include "publish/PublishFormats.h"

using namespace tavlo;

namespace {
struct TCase {
  const char* name;
  std::string bytes;
  QString shown;
};
// The static table is built on the first call and then shared, so a row added here is checked both
// by the conversion test and by the pane test.
const std::vector<TCase>& Cases() {
  // Literals are split after escapes such as \xB0 because C is itself a hex digit: written
  // together, \xB0C would be read as one escape.
  static const std::vector<TCase> cases = {
      {"ascii", "21.5 C", QString("21.5 C")},
      {"utf-8 degree", "21,5 \xC2\xB0" "C", QString::fromUtf8("21,5 \u00B0C")},
      {"latin-1 degree", "21,5 \xB0" "C", QString::fromUtf8("21,5 \u00B0C")},
      {"utf-8 beyond latin-1", "\xE2\x82\xAC 3", QString::fromUtf8("\u20AC 3")},
      {"a lone continuation byte is latin-1", "a\x80z", QString::fromLatin1("a\x80z")},
      {"a cut sequence is latin-1", "x\xC2", QString::fromLatin1("x\xC2")},
      {"overlong is latin-1", "\xC0\xAF", QString::fromLatin1("\xC0\xAF")},
  };
  return cases;
}
}  // namespace

TEST(ShownText, UtfEightWhenValidElseLatinOne) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShownText(c.bytes), c.shown);
  }
}

TEST(ShownText, APaneShowsTheLineAsWrittenAndKeepsItsBytes) {
  TMemo pane(nullptr, "pane");
  // Emptied first, so that line i of the pane is case i below.
  pane.Clear();
  for (const TCase& c : Cases()) pane.Add(c.bytes);
  for (size_t i = 0; i < Cases().size(); ++i) {
    SCOPED_TRACE(Cases()[i].name);
    EXPECT_EQ(pane.ShownLine(static_cast<int>(i)), Cases()[i].shown);
    EXPECT_EQ(pane.Get(static_cast<int>(i)), Cases()[i].bytes);
  }
}

TEST(ShownText, TheLivePageAndItsJsonCarryUtfEightAsItIs) {
  EXPECT_EQ(EscapeHtml("21,5 \xC2\xB0" "C"), "21,5 \xC2\xB0" "C");
  EXPECT_EQ(EscapeHtml("21,5 \xB0" "C"), "21,5 &#176;C");
  EXPECT_EQ(JsonString("21,5 \xC2\xB0" "C"), "\"21,5 \xC2\xB0" "C\"");
  EXPECT_EQ(JsonString("21,5 \xB0" "C"), "\"21,5 \\u00b0C\"");
}

TEST(ShownText, TypedTextKeepsWhatWasTyped) {
  EXPECT_EQ(TypedText(QString("26c14n05,1,-2215,   42")), "26c14n05,1,-2215,   42");
  // The typed degree sign comes back as the two bytes C2 B0, not as the single Latin-1 byte.
  EXPECT_EQ(TypedText(QString::fromUtf8("21,5 \u00B0C")), "21,5 \xC2\xB0" "C");
}
