/*
 * Checks TIniFile by the exact bytes it leaves on disk as well as by the values it returns. A
 * typical test puts bytes into a file in its own temporary folder, opens a TIniFile on it, writes
 * keys, calls UpdateFile and compares the raw file. Writes are visible to reads on the same object
 * at once, but reach the disk only with UpdateFile, so the order of these calls matters. Where the
 * round trip counts, a second TIniFile on the same path reads everything afresh, so that values
 * held in memory by the first cannot hide a loss.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "support/TempDir.h"

using namespace tavlo;

namespace {

// A hand-edited settings file: comments, blank lines, lines that are neither
// keys nor headers, blanks around names and an unknown section.
const std::string kHandWritten =
    "; Tavlo settings\r\n"
    "\r\n"
    "[General]\r\n"
    "  Port = 80\r\n"
    "Url=http://device/page?a=1\r\n"
    "# not a key=1\r\n"
    "just some text\r\n"
    "=no key\r\n"
    "\r\n"
    "[ Mine ]\r\n"
    "Colour=\t blue \r\n"
    "[broken header\r\n"
    "\r\n"
    "[Channels]\r\n"
    "Offset 0=12\r\n"
    "ScaleFactorx1000 3=-1500\r\n"
    "; about the next section\r\n"
    "\r\n"
    "\r\n";

// Reads the raw bytes without going through TIniFile, so line ends, blanks and byte order marks
// are compared as they are on disk.
std::string Written(const std::string& path) { return ReadFileBytes(path); }

}  // namespace

TEST(IniFile, MissingFileReadsDefaultsAndIsCreatedWithSectionsApart) {
  test::TempDir dir;
  const std::string path = dir.file("tavlo.ini");
  TIniFile ini(path);
  EXPECT_EQ(ini.FileName(), path);
  EXPECT_EQ(ini.ReadString("A", "k", "def"), "def");
  EXPECT_EQ(ini.ReadInteger("A", "n", -7), -7);

  // Nothing written yet: no file may appear.
  ini.UpdateFile();
  // Reading defaults does not count as a change: neither "def" nor -7 may be stored by the reads
  // above.
  EXPECT_FALSE(FileExists(path));

  ini.WriteString("A", "k", "v");
  ini.WriteString("B", "k2", "v2");
  ini.WriteInteger("A", "n", 5);  // back into the first section, after its last key
  EXPECT_EQ(ini.ReadString("A", "k", "def"), "v");
  ini.UpdateFile();
  // The blank line before [B] is added by the class when it creates the section. The later n=5
  // lands above that blank line, directly under k=v.
  EXPECT_EQ(Written(path), "[A]\r\nk=v\r\nn=5\r\n\r\n[B]\r\nk2=v2\r\n");

  TIniFile again(path);
  EXPECT_EQ(again.ReadString("B", "k2", ""), "v2");
  EXPECT_EQ(again.ReadInteger("A", "n", 0), 5);
}

TEST(IniFile, LookupInHandWrittenFile) {
  test::TempDir dir;
  const std::string path = dir.file("tavlo.ini");
  // The hand-written text ends in a line end, so [Dup] starts a line of its own. Its repeated key
  // and its empty value are what the last cases look up.
  WriteFileAtomically(path,
                      kHandWritten +
                          "[Dup]\r\n"
                          "k=first\r\n"
                          "k=second\r\n"
                          "empty=\r\n");
  TIniFile ini(path);

  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  // Blanks are stripped from the names in the file but not from the names a caller passes: "[ Mine
  // ]" is found as "Mine", and asking for " Mine " finds nothing.
  const std::vector<Case> cases = {
      {"General", "Port", "80"},  // blanks around names and values are not part of them
      {"General", "Url", "http://device/page?a=1"},  // split at the first '=' only
      {"General", "# not a key", "def"},             // comment, not a key
      {"General", "just some text", "def"},
      {"General", "", "def"},  // "=no key" has no key
      {"general", "Port", "def"},  // names are case-sensitive
      {"General", "port", "def"},
      {"Mine", "Colour", "blue"},
      {" Mine ", "Colour", "def"},
      {"Channels", "Offset 0", "12"},
      {"Channels", "ScaleFactorx1000 3", "-1500"},
      {"Channels", "Port", "def"},  // keys belong to their own section
      {"Dup", "k", "first"},
      {"Dup", "empty", ""},  // present but empty is not missing
      {"Dup", "missing", "def"},
      {"Nowhere", "k", "def"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "def"), c.expected);
  }
  // An empty value is present for ReadString, which returns "", but it is not a number, so
  // ReadInteger falls back to its default.
  EXPECT_EQ(ini.ReadInteger("Dup", "empty", 3), 3);
}

TEST(IniFile, RewriteChangesOnlyTheWrittenLines) {
  test::TempDir dir;
  const std::string path = dir.file("tavlo.ini");
  WriteFileAtomically(path, kHandWritten);
  TIniFile ini(path);

  ini.WriteInteger("General", "Port", 8080);
  ini.WriteString("Channels", "Offset 1", "3");
  ini.UpdateFile();

  std::string expected = kHandWritten;
  // Thirteen is the length of the old line with its CR LF: two blanks, "Port", " = ", "80" and the
  // line end. Everything up to the '=' stays as typed, and what follows it is replaced, including
  // the blank before 80.
  expected.replace(expected.find("  Port = 80\r\n"), 13, "  Port =8080\r\n");
  // The new key goes under the last key of [Channels], ahead of the comment and the blank lines
  // that close the section.
  expected.insert(expected.find("; about the next section"), "Offset 1=3\r\n");
  EXPECT_EQ(Written(path), expected);
}

TEST(IniFile, UnchangedWritesLeaveTheFileAlone) {
  test::TempDir dir;
  const std::string path = dir.file("tavlo.ini");
  // LF endings would be turned into CR LF by any rewrite, so they show one.
  const std::string original = "[A]\nk=v\nn=7\n";
  WriteFileAtomically(path, original);
  TIniFile ini(path);
  // Both writes repeat what is stored, the number as its decimal text "7", so UpdateFile has
  // nothing pending and must not rewrite the file.
  ini.WriteString("A", "k", "v");
  ini.WriteInteger("A", "n", 7);
  ini.UpdateFile();
  EXPECT_EQ(Written(path), original);
}

TEST(IniFile, NewKeysAndSectionsAreInsertedInPlace) {
  struct Case {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    std::string after;
  };
  // A new key follows the last key in the first block of its section, or the header if that block
  // has no keys. A new section goes to the end with one blank line before it, which is added only
  // when none is there. In the first case n=v lands directly under x=1 and both blank lines stay
  // below it.
  const std::vector<Case> cases = {
      {"after last key, not after trailing blanks",
       "[A]\r\nx=1\r\n\r\n\r\n[B]\r\ny=2\r\n", "A", "n", "[A]\r\nx=1\r\nn=v\r\n\r\n\r\n[B]\r\ny=2\r\n"},
      {"before a comment that ends the section",
       "[A]\r\nx=1\r\n; B follows\r\n[B]\r\n", "A", "n", "[A]\r\nx=1\r\nn=v\r\n; B follows\r\n[B]\r\n"},
      {"last section with blanks at the end of the file",
       "[A]\r\nx=1\r\n\r\n\r\n", "A", "n", "[A]\r\nx=1\r\nn=v\r\n\r\n\r\n"},
      {"section without keys gets it under its header",
       "[A]\r\n\r\n[B]\r\ny=2\r\n", "A", "n", "[A]\r\nn=v\r\n\r\n[B]\r\ny=2\r\n"},
      {"only the first of two blocks of a section",
       "[A]\r\nx=1\r\n[B]\r\n[A]\r\nz=3\r\n", "A", "n", "[A]\r\nx=1\r\nn=v\r\n[B]\r\n[A]\r\nz=3\r\n"},
      {"last line had no line end", "[A]\r\nx=1", "A", "n", "[A]\r\nx=1\r\nn=v\r\n"},
      {"new section after a blank line", "[A]\r\nx=1\r\n", "C", "n",
       "[A]\r\nx=1\r\n\r\n[C]\r\nn=v\r\n"},
      {"new section reuses a blank line already there", "[A]\r\nx=1\r\n\r\n", "C", "n",
       "[A]\r\nx=1\r\n\r\n[C]\r\nn=v\r\n"},
      {"new section in a file of comments only", "; notes\r\n", "C", "n",
       "; notes\r\n\r\n[C]\r\nn=v\r\n"},
      {"keys before the first header form the unnamed section",
       "; top\r\nx=1\r\n\r\n[A]\r\n", "", "n", "; top\r\nx=1\r\nn=v\r\n\r\n[A]\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("tavlo.ini");
    WriteFileAtomically(path, c.before);
    TIniFile ini(path);
    ini.WriteString(c.section, c.key, "v");
    // Read before UpdateFile, so this value comes from memory and not from the disk.
    EXPECT_EQ(ini.ReadString(c.section, c.key, "def"), "v");
    ini.UpdateFile();
    EXPECT_EQ(Written(path), c.after);
  }
}

TEST(IniFile, LfCrAndMixedLineEndsAreReadAndRewrittenAsCrLf) {
  test::TempDir dir;
  const std::string path = dir.file("tavlo.ini");
  // A lone CR ends a line as LF and CR LF do: a file saved with CR alone
  // would otherwise be one line, and every value in it lost.
  WriteFileAtomically(path, "; c\n[A]\r\nk=v\n\n[B]\nodd\rline\nx=1\r[C]\rz=3\r");
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("A", "k", "def"), "v");
  EXPECT_EQ(ini.ReadString("B", "x", "def"), "1");
  EXPECT_EQ(ini.ReadString("C", "z", "def"), "3");
  // One real change is enough to rewrite the whole file, and that is when every line end becomes
  // CR LF. The text "odd", CR, "line" therefore comes out as two lines, and y=2 follows x=1 with
  // no blank line before the existing [C].
  ini.WriteString("B", "y", "2");
  ini.UpdateFile();
  EXPECT_EQ(Written(path), "; c\r\n[A]\r\nk=v\r\n\r\n[B]\r\nodd\r\nline\r\nx=1\r\ny=2\r\n[C]\r\nz=3\r\n");
}

// Files that begin with a byte order mark are read as what they say they
// are and written back the same way; a file left unchanged is not touched.
TEST(IniFile, ByteOrderMarksAreReadAndKept) {
  const std::string latin1Value = "caf\xe9";  // as the program holds it
  struct Case {
    const char* name;
    std::string bytes;  // [A] k=<value> ; a comment with a character beyond 8 bits
    std::string rewritten;
  };
  // Widens plain ASCII by pairing each byte with a zero byte, and puts the mark in front. Pieces
  // joined on later drop that mark with substr(2), since a file carries it once, at its start.
  const auto utf16 = [](const std::string& ascii, bool bigEndian) {
    std::string out = bigEndian ? "\xfe\xff" : "\xff\xfe";
    for (char c : ascii) out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
  };
  // "[A]\r\nk=caf\u00e9\r\n; \u20ac\r\n" in each encoding, then the same with n=5 added.
  std::string le = utf16("[A]\r\nk=caf", false) + std::string("\xe9\0", 2) + utf16("\r\n; ", false).substr(2) +
                   std::string("\xac\x20", 2) + utf16("\r\n", false).substr(2);
  // The two characters outside ASCII are spelled as bytes: U+00E9 is 00 E9 with the big end first
  // and E9 00 with the little end first, and U+20AC is 20 AC or AC 20. The length of 2 is given
  // because a zero byte would otherwise end the literal.
  std::string be = utf16("[A]\r\nk=caf", true) + std::string("\0\xe9", 2) + utf16("\r\n; ", true).substr(2) +
                   std::string("\x20\xac", 2) + utf16("\r\n", true).substr(2);
  // In the rewritten bytes n=5 stands between k and the comment. The comment has to survive the
  // rewrite although its character does not fit the 8-bit strings the program works with.
  const std::vector<Case> cases = {
      {"UTF-8 with its mark", "\xef\xbb\xbf[A]\r\nk=caf\xc3\xa9\r\n; \xe2\x82\xac\r\n",
       "\xef\xbb\xbf[A]\r\nk=caf\xc3\xa9\r\nn=5\r\n; \xe2\x82\xac\r\n"},
      {"UTF-16, little end first", le,
       utf16("[A]\r\nk=caf", false) + std::string("\xe9\0", 2) + utf16("\r\nn=5\r\n; ", false).substr(2) +
           std::string("\xac\x20", 2) + utf16("\r\n", false).substr(2)},
      {"UTF-16, big end first", be,
       utf16("[A]\r\nk=caf", true) + std::string("\0\xe9", 2) + utf16("\r\nn=5\r\n; ", true).substr(2) +
           std::string("\x20\xac", 2) + utf16("\r\n", true).substr(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("tavlo.ini");
    WriteFileAtomically(path, c.bytes);
    TIniFile ini(path);
    // The mark must not be taken for part of the first line, or "[A]" would no longer be seen as a
    // header.
    EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"A"});
    EXPECT_EQ(ini.ReadString("A", "k", "def"), latin1Value);
    ini.WriteString("A", "k", latin1Value);  // the same value: nothing to write
    ini.UpdateFile();
    EXPECT_EQ(Written(path), c.bytes);
    // This is the first real change, so only now is the file written, in the encoding it was read
    // in.
    ini.WriteInteger("A", "n", 5);
    ini.UpdateFile();
    EXPECT_EQ(Written(path), c.rewritten);
    EXPECT_EQ(TIniFile(path).ReadString("A", "k", "def"), latin1Value);
  }
}

// Found by fuzzing: an 8-bit file that begins with a key spelled like a
// byte order mark was read back as UTF-16.
TEST(IniFile, AKeyThatLooksLikeAByteOrderMarkReadsBack) {
  for (const std::string key : {"\xff\xfe", "\xfe\xff", "\xef\xbb\xbf"}) {
    SCOPED_TRACE(testing::PrintToString(key));
    test::TempDir dir;
    const std::string path = dir.file("tavlo.ini");
    TIniFile ini(path);
    // Keys of the unnamed section stand before any header, so in this new file the key would
    // supply the very first bytes, where a mark is looked for.
    ini.WriteString("", key, "v");
    ini.WriteString("A", "k", "\xe9");
    ini.UpdateFile();
    const TIniFile back(path);
    // The check is on the value read back, not on the bytes, so it does not fix how the file keeps
    // such a key apart from a mark.
    EXPECT_EQ(back.ReadString("", key, "def"), "v");
    EXPECT_EQ(back.ReadString("A", "k", "def"), "\xe9");
  }
}

// Files that once broke the round trip: read, written into a new file and
// read again, every key has its value.
TEST(IniFile, InputsFoundByFuzzingRoundTrip) {
  const std::vector<std::string> inputs = {
      " \xff\xfe=",  // the new file began with what looks like a UTF-16 mark
      std::string(" \xf8\xa9\t=\x01missing \t"),  // a value the first harness took for "missing"
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(testing::PrintToString(input));
    test::TempDir dir;
    WriteFileAtomically(dir.file("in.ini"), input);
    const TIniFile in(dir.file("in.ini"));
    TIniFile out(dir.file("out.ini"));
    // Copies key by key through the public calls, so the new file gets only names and values. The
    // blank that stood before the key in the first input is not carried over, which moves the key
    // to the front.
    for (const auto& s : in.ReadSections())
      for (const auto& k : in.ReadSection(s)) out.WriteString(s, k, in.ReadString(s, k, ""));
    out.UpdateFile();
    const TIniFile back(dir.file("out.ini"));
    // The two defaults differ on purpose. A key lost on the way gives "<missing>", while the first
    // input has an empty value, which a default of "" could not tell from a loss.
    for (const auto& s : in.ReadSections())
      for (const auto& k : in.ReadSection(s)) EXPECT_EQ(back.ReadString(s, k, "<missing>"), in.ReadString(s, k, ""));
  }
}

TEST(IniFile, SectionsAndKeysAreListedOnceInFileOrder) {
  test::TempDir dir;
  const std::string path = dir.file("tavlo.ini");
  // [B] comes in two blocks and has b twice. Listing merges the blocks and keeps the first place
  // of each name, giving b, a, c; a section without keys is still listed.
  WriteFileAtomically(path, "top=1\r\n; c\r\n[B]\r\nb=1\r\na=2\r\nb=3\r\n[Empty]\r\n[A]\r\nx=1\r\n[B]\r\nc=4\r\n");
  TIniFile ini(path);
  // The empty name stands for the keys before the first header and comes first because top=1 does.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"", "B", "Empty", "A"}));
  EXPECT_EQ(ini.ReadSection("B"), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(ini.ReadSection(""), std::vector<std::string>{"top"});
  EXPECT_TRUE(ini.ReadSection("Empty").empty());
  EXPECT_TRUE(ini.ReadSection("Missing").empty());
}

TEST(IniFile, ReadIntegerAcceptsOnlyDecimalsThatFit32Bits) {
  struct Case {
    const char* stored;
    int32_t expected;
  };
  // No valid case stores 77, so getting it back means the text was refused.
  const int32_t def = 77;
  // The accepted range ends exactly at the 32-bit limits, and one step beyond either end gives the
  // default instead of a clamped value. 184467440737095516160 is ten times 2 to the power of 64,
  // so a wrapped sum would come out as 0 and look like a valid number.
  const std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+42", 42},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {" 12", 12},  // blanks around the number are tolerated
      {"\t-3 \t", -3},
      {"2147483648", def},
      {"-2147483649", def},
      {"99999999999", def},
      {"184467440737095516160", def},  // would wrap a 64-bit accumulator
      {"", def},
      {"   ", def},
      {"abc", def},
      {"12x", def},
      {"x12", def},
      {"1 2", def},
      {"0x10", def},
      {"1.5", def},
      {"1e3", def},
      {"-", def},
      {"+", def},
      {"--1", def},
      {"+-1", def},
      {"- 1", def},
  };
  test::TempDir dir;
  const std::string path = dir.file("tavlo.ini");
  std::string bytes = "[N]\r\n";
  // All texts go into one file under the keys k0, k1 and so on; the index ties each key to its
  // expected value in the loop below.
  for (size_t i = 0; i < cases.size(); ++i)
    bytes += "k" + std::to_string(i) + "=" + cases[i].stored + "\r\n";
  WriteFileAtomically(path, bytes);

  TIniFile ini(path);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string("stored \"") + cases[i].stored + "\"");
    EXPECT_EQ(ini.ReadInteger("N", "k" + std::to_string(i), def), cases[i].expected);
  }
  EXPECT_EQ(ini.ReadInteger("N", "missing", def), def);
}

TEST(IniFile, WriteIntegerWritesPlainDecimal) {
  test::TempDir dir;
  const std::string path = dir.file("tavlo.ini");
  TIniFile ini(path);
  // INT32_MIN is included because its positive counterpart does not fit in 32 bits, so writing it
  // by negating first would overflow.
  const std::vector<int32_t> values = {0, -5, 1000000, INT32_MAX, INT32_MIN};
  std::string expected = "[N]\r\n";
  for (size_t i = 0; i < values.size(); ++i) {
    ini.WriteInteger("N", "k" + std::to_string(i), values[i]);
    expected += "k" + std::to_string(i) + "=" + std::to_string(values[i]) + "\r\n";
  }
  ini.UpdateFile();
  EXPECT_EQ(Written(path), expected);
  TIniFile again(path);
  // The default of 1 is not among the values, so a key that was not found cannot pass unnoticed.
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(again.ReadInteger("N", "k" + std::to_string(i), 1), values[i]);
}

TEST(IniFile, EightBitBytesRoundTripUnchanged) {
  test::TempDir dir;
  const std::string path = dir.file("tavlo.ini");
  const std::string section = "Ger\xe4te";
  // The literal is split because C is a hex digit and would otherwise be read as part of the
  // escape before it.
  const std::string key = "Temp \xb0" "C";
  // Nine bytes, with the length given because of the NUL near the end. The '=' inside the value
  // must survive too: the line is split at its first '=', which is the one after the key.
  const std::string value("\x80\xff\xe9 = \x01\0x", 9);
  const std::string untouched("[Other]\r\nraw\xfe\0\x7f=\xc3\xa9\r\n", 20);
  WriteFileAtomically(path, untouched);

  TIniFile ini(path);
  ini.WriteString(section, key, value);
  ini.UpdateFile();
  // The bytes that were there before, including a NUL inside a key, must come out unchanged in
  // front of the new section.
  EXPECT_EQ(Written(path), untouched + "\r\n[" + section + "]\r\n" + key + "=" + value + "\r\n");

  TIniFile again(path);
  EXPECT_EQ(again.ReadString(section, key, "def"), value);
  EXPECT_EQ(again.ReadString("Other", std::string("raw\xfe\0\x7f", 6), "def"), "\xc3\xa9");
}

TEST(IniFile, NamesAndValuesThatWouldNotReadBackAreRefused) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // Each entry would read back as something else: outer blanks are stripped, '=' in a key moves
  // the split, a leading ';', '#' or '[' changes the kind of line, and a CR or LF starts a new
  // one. The value "line\r\nx=1" would even add a key x.
  const std::vector<Case> cases = {
      {"A", "", "v"},       {"A", " k", "v"},   {"A", "k ", "v"},    {"A", "a=b", "v"},
      {"A", ";k", "v"},     {"A", "#k", "v"},   {"A", "[k]", "v"},   {"A", "k\nx", "v"},
      {"A]", "k", "v"},     {" A", "k", "v"},   {"A\r\n", "k", "v"}, {"A", "k", "line\r\nx=1"},
      {"A", "k", "cr\r"},
  };
  test::TempDir dir;
  const std::string path = dir.file("tavlo.ini");
  const std::string original = "[A]\r\nk=old\r\n";
  WriteFileAtomically(path, original);
  TIniFile ini(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + "=" + c.value);
    EXPECT_THROW(ini.WriteString(c.section, c.key, c.value), std::invalid_argument);
  }
  // The refused writes must leave no change behind, not even a partial one, so this update keeps
  // k=old.
  ini.UpdateFile();
  EXPECT_EQ(Written(path), original);
}

TEST(IniFile, UpdateFileFailureNamesTheFileAndKeepsTheChanges) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    const char* reason;
  };
  // Running as root makes permissions useless here, so the failures come
  // from the shape of the file system instead.
  const std::vector<Case> cases = {
      {"folder does not exist", dir.file("no/such/folder/tavlo.ini"), "No such file"},
      {"a folder where the file should be", dir.file("taken"), "Is a directory"},
  };
  // The folder has to exist before the loop, or the second case would find the path free and
  // create a file there.
  ASSERT_EQ(::mkdir(dir.file("taken").c_str(), 0755), 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIniFile ini(c.path);
    // Neither opening such a path nor writing a key reports the problem; it comes up only in
    // UpdateFile.
    ini.WriteString("A", "k", "v");
    try {
      ini.UpdateFile();
      ADD_FAILURE() << "no error";
    } catch (const EInOutError& e) {
      // The message must carry both the full path and the system's reason, so that a user can tell
      // which file failed and why.
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }

  // Once the obstacle is gone the pending change still reaches the disk.
  TIniFile ini(dir.file("taken"));
  ini.WriteString("A", "k", "v");
  EXPECT_THROW(ini.UpdateFile(), EInOutError);
  ASSERT_EQ(::rmdir(dir.file("taken").c_str()), 0);
  // No key is written again after the failed attempt: the change must still be pending for this
  // second call to create the file.
  ini.UpdateFile();
  EXPECT_EQ(Written(dir.file("taken")), "[A]\r\nk=v\r\n");
}
