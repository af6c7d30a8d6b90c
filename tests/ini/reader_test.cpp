/*
 * Checks ReadText and ReadFile from the outside: which values reach the bound fields, and the
 * exact text of the errors. Table inputs go through Read, which binds a fresh Record by way of
 * SchemaOf and gives back either the filled record or the error's text, so the tables hold just
 * inputs and expectations. Three kinds of error are kept apart: syntax errors, which carry a
 * position; values a field refuses, which are reported alone; and entries with no place in the
 * schema, which are collected into one list of warnings. The file tests add what concerns the
 * path, the kind of file and its size. Schemas write through to the records they were built from,
 * so a record has to outlive its schema.
 */
#include "ini/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace quorvane::ini {
namespace {

using namespace std::literals;

// The error's text, or a marker that there was none.
template <class T>
std::string ErrorOf(const std::expected<T, std::string>& result) {
  return result.has_value() ? "(no error)" : result.error();
}

// A record with one field of each kind, and a name with an underscore.
struct Record {
  std::string name;
  bool flag = false;
  std::int32_t count = 0;
  std::string text_key;
  // Compares the four fields together, so a value that lands in the wrong field fails a test as
  // surely as one that is lost.
  bool operator==(const Record&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Record. Without it a failed comparison would print the record's raw bytes.
void PrintTo(const Record& r, std::ostream* os) {
  *os << "{name=\"" << r.name << "\" flag=" << r.flag << " count=" << r.count << " text_key=\""
      << r.text_key << "\"}";
}

// The fields write into `r` when a text is read, not when the schema is built, so `r` must stay
// alive and in place for as long as the schema is used.
std::vector<Section> SchemaOf(Record& r) {
  // Neither section takes subsections here: a header such as [section "x"] therefore ends up among
  // the entries that can't be stored, even though "Section" itself is known.
  return {{"Section",
           {TextField("Name", r.name), BoolField("Flag", r.flag), Int32Field("Count", r.count)}},
          {"Other", {TextField("Text_Key", r.text_key)}}};
}

// The record read from `text`, or the error's whole text.
std::expected<Record, std::string> Read(std::string_view text) {
  // When reading fails this record is dropped together with whatever was already stored in it. A
  // test that wants to see a partly filled record has to call ReadText itself.
  Record r;
  const std::vector<Section> schema = SchemaOf(r);
  if (auto ok = ReadText("t.ini", text, schema); !ok) return std::unexpected(ok.error().Text());
  return r;
}

// The expected record in flat form. String views instead of strings let the tables be constexpr.
struct StoredCase {
  std::string_view text;
  std::string_view name;
  bool flag;
  std::int32_t count;
  std::string_view text_key;
};

// Some rules behind the rows: a bare "Flag" means true; the last of two assignments wins, so name
// = a, name = b gives "b"; a section that is opened again adds to what is there. Outside quotes
// trailing blanks and comments are cut, inside they are kept. A backslash at the end of a line
// joins the next one without touching the blanks around it: "a \", newline, "  b" keeps one blank
// before and two after, hence three in "a   b". Integers are decimal even with a leading zero, so
// 030 is 30, while 0x1e is 1*16 + 14 = 30.
constexpr StoredCase kStoredCases[] = {
    {"", "", false, 0, ""},
    {"[SECTION]\nNAME = a\nFlag\ncount = 7", "a", true, 7, ""},
    {"[other]\ntext-key = v", "", false, 0, "v"},  // "-" reads as "_"
    {"[\xC5\xBF"
     "ection]\nname = a",
     "a", false, 0, ""},  // LONG S folds onto s
    {" \t[section] ; c\n  name=x # c", "x", false, 0, ""},
    {"[section]\nname = \"a ; b\" ; c", "a ; b", false, 0, ""},
    {"[section]\nname = \"val\" \"ue\"", "val ue", false, 0, ""},
    {"[section]\nname = a b \t\r", "a b", false, 0, ""},
    {"[section]\nname = \" a \"", " a ", false, 0, ""},
    {"[section]\nname = \"q\\\"b\\\\s\\nl\\tt\"", "q\"b\\s\nl\tt", false, 0, ""},
    {"[section]\nname = \\\"x\\\"", "\"x\"", false, 0, ""},
    {"[section]\nname = \"cn=a\\\\,dc=b\"", "cn=a\\,dc=b", false, 0, ""},
    {"[section]\nname = a \\\n  b", "a   b", false, 0, ""},
    {"[section]\nname = a\\\r\nb\r\n", "ab", false, 0, ""},
    {"[section]\nname = \"a\rb\"", "ab", false, 0, ""},
    {"[section]\nname =", "", false, 0, ""},
    {"[section]\nname = ; c", "", false, 0, ""},
    {"[section]\nname = a\nname = b", "b", false, 0, ""},
    {"[section]\nname=a\n[other]\ntext-key=b\n[Section]\ncount=2", "a", false, 2, "b"},
    {"\xEF\xBB\xBF[section]\r\nname = a\r\nflag = yes\r\n", "a", true, 0, ""},
    {"[section]\nflag\nflag = Off", "", false, 0, ""},
    {"[section]\ncount = 0x1e", "", false, 30, ""},
    {"[section]\ncount = 030", "", false, 30, ""},
    {"[section]\ncount = \" -0x1E \"", "", false, -30, ""},
};

TEST(ReaderTest, StoresValues) {
  for (const StoredCase& c : kStoredCases) {
    // The failing line is the same for each row of the table, so the input is added to the failure
    // message to tell which row it was.
    SCOPED_TRACE(c.text);
    const Record want{std::string(c.name), c.flag, c.count, std::string(c.text_key)};
    // An expected equals a plain Record only if it holds a value, so a read that fails also fails
    // here.
    EXPECT_EQ(Read(c.text), want);
  }
}

// `error` is the complete message, compared for equality, so a changed suffix or position is
// noticed too.
struct ErrorCase {
  std::string_view text;
  std::string_view error;
};

// Positions are line:column, both counted from 1. An unknown escape is placed at the character
// after the backslash: in [section "a\x"] the quote is column 10, the backslash 12, and the error
// 13. An unterminated value is placed where the value begins, so x "y gives column 8 and not the
// quote's 10. The suffix counts the errors after the first: three NUL bytes give "and 2 more
// errors". Rows with a NUL need the sv literal, since a view made from a plain literal would end
// at the first NUL.
constexpr ErrorCase kSyntaxErrors[] = {
    {"name = x", "t.ini:1:1: expected section header"},
    {"; c\n\n  name", "t.ini:3:3: expected section header"},
    {"[section]\n= x", "t.ini:2:1: expected section header or variable declaration"},
    {"[]", "t.ini:1:2: expected section name"},
    {"[", "t.ini:1:2: expected section name"},
    {"[section \"\"]", "t.ini:1:10: empty subsection name"},
    {"[section\n", "t.ini:1:9: expected subsection name or right bracket"},
    {"[section \"sub\" x]", "t.ini:1:16: expected right bracket"},
    {"[section] name", "t.ini:1:11: expected EOL, EOF, or comment"},
    {"[section]\nname value", "t.ini:2:6: expected '='"},
    {"[section]\nn\xC3\xA4me value", "t.ini:2:7: expected '='"},  // columns count bytes
    {"\xEF\xBB\xBF[section]\r\nname value", "t.ini:2:6: expected '='"},
    {"1", "t.ini:1:1: illegal character U+0031 '1'"},
    {"[section]\n1name = x", "t.ini:2:1: illegal character U+0031 '1'"},
    {"[sec:tion]", "t.ini:1:5: illegal character U+003A ':'"},
    {"[section]\n\xE2\x80\x8B", "t.ini:2:1: illegal character U+200B"},
    {"[section]\nname\xE2\x82\xAC = x", "t.ini:2:5: illegal character U+20AC '\xE2\x82\xAC'"},
    {"[section]\nname = a\0b"sv, "t.ini:2:9: illegal character NUL"},
    {"\0"sv, "t.ini:1:1: illegal character NUL (and 1 more errors)"},
    {"[section]\nname = a\0\0\0"sv, "t.ini:2:9: illegal character NUL (and 2 more errors)"},
    {"[section]\nname = \xFF", "t.ini:2:8: illegal UTF-8 encoding"},
    {"\xFF", "t.ini:1:1: illegal UTF-8 encoding (and 1 more errors)"},
    {"[section \"a\\x\"]", "t.ini:1:13: unknown escape sequence"},
    {"[section \"a\\n\"]", "t.ini:1:13: unknown escape sequence"},
    {"[section \"abc\n", "t.ini:1:10: string not terminated"},
    {"[section]\nname = \"a\\qb\"", "t.ini:2:11: unknown escape sequence"},
    {"[section]\nname = \"a\\\nb\"", "t.ini:2:11: unknown escape sequence"},
    {"[section]\nname = \"abc", "t.ini:2:8: string not terminated"},
    {"[section]\nname = x \"y\nz\"", "t.ini:2:8: string not terminated"},
    {"[section]\nname = cn=a\\,dc=b",
     "t.ini:2:8: unquoted '\\' must be followed by new line or double quote"},
    {"[section]\nname = a\\",
     "t.ini:2:8: unquoted '\\' must be followed by new line or double quote"},
    // A character error met while reading ahead does not hide the error of the token before it.
    {"[section]b\xFF", "t.ini:1:10: expected EOL, EOF, or comment"},
    // ... but one on the next line comes before the conversion of the value.
    {"[section]\nflag = maybe\n\0"sv, "t.ini:3:1: illegal character NUL"},
    // An entry that cannot be stored is not reported when a syntax error follows.
    {"[section]\nport = 1\n[foo]\n[", "t.ini:4:2: expected section name"},
};

TEST(ReaderTest, SyntaxErrorsNameTheirPosition) {
  for (const ErrorCase& c : kSyntaxErrors) {
    SCOPED_TRACE(c.text);
    // If a faulty text is accepted, ErrorOf yields "(no error)", which matches no row and shows up
    // in the failure message.
    EXPECT_EQ(ErrorOf(Read(c.text)), c.error);
  }
}

// These messages give names instead of a position, spelled as in the input and not as in the
// schema: [SECTION] stays "SECTION". The kinds of field differ on missing values: a bare name is
// refused for text and integers but means true for a bool, whereas "name =" stores an empty text
// and "flag =" is refused.
constexpr ErrorCase kConversionErrors[] = {
    {"[section]\nname",
     "blank value not supported for type at section \"section\", variable \"name\""},
    {"[section]\ncount",
     "blank value not supported for type at section \"section\", variable \"count\""},
    {"[Section]\nFlag = Maybe",
     "failed to parse bool `maybe` at section \"Section\", variable \"Flag\""},
    {"[section]\nflag =", "failed to parse bool `` at section \"section\", variable \"flag\""},
    {"[section]\ncount = 30s",
     "failed to parse \"30s\" as int: extra characters \"s\" at section \"section\", variable "
     "\"count\""},
    // Reported alone, without the entries collected before it.
    {"[foo]\n[SECTION]\nCOUNT = 0X1E",
     "failed to parse \"0X1E\" as int: extra characters \"X1E\" at section \"SECTION\", variable "
     "\"COUNT\""},
};

TEST(ReaderTest, ConversionErrorsNameSectionAndVariableAsWritten) {
  for (const ErrorCase& c : kConversionErrors) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorOf(Read(c.text)), c.error);
  }
}

// A header counts as an entry of its own when its section or subsection is unknown, so [foo] with
// one key gives two lines, neither of which names the key. Lines follow the order of the input and
// repeats are not merged: the row with port=1 twice lists it twice. The heading is "warning:" for
// one line and "warnings:" for more. Subsection names are printed with their escapes resolved and
// not put back, which is why "a"b" appears with a bare quote inside.
constexpr ErrorCase kUnstored[] = {
    {"[section]\nport = 1",
     "warning:\ncan't store data at section \"section\", variable \"port\"\n"},
    {"[section]\nna-me = x",
     "warning:\ncan't store data at section \"section\", variable \"na-me\"\n"},
    {"[foo]\nkey = 1",
     "warnings:\ncan't store data at section \"foo\"\ncan't store data at section \"foo\"\n"},
    {"[section \"x\"]\nname = 1",
     "warnings:\ncan't store data at section \"section\", subsection \"x\"\n"
     "can't store data at section \"section\", subsection \"x\"\n"},
    {"[Foo \"x\"]", "warning:\ncan't store data at section \"Foo\"\n"},
    {"[s\xC3\xA9\xD9\xA3-x]", "warning:\ncan't store data at section \"s\xC3\xA9\xD9\xA3-x\"\n"},
    {"[section \"a\\\"b\"]",
     "warning:\ncan't store data at section \"section\", subsection \"a\"b\"\n"},
    {"[section]\nport=1\n[foo]\nname=2\n[section]\nport=1\nname=ok\n[other \"y\"]",
     "warnings:\n"
     "can't store data at section \"section\", variable \"port\"\n"
     "can't store data at section \"foo\"\n"
     "can't store data at section \"foo\"\n"
     "can't store data at section \"section\", variable \"port\"\n"
     "can't store data at section \"other\", subsection \"y\"\n"},
};

TEST(ReaderTest, CollectsEntriesThatCannotBeStored) {
  for (const ErrorCase& c : kUnstored) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorOf(Read(c.text)), c.error);
  }
}

// Calls ReadText directly, because Read would discard the record along with the error. The unknown
// key stands first, which shows that reading goes on and stores what follows it.
TEST(ReaderTest, StoresKnownKeysAlongsideUnstoredOnes) {
  Record r;
  const std::vector<Section> schema = SchemaOf(r);
  auto read = ReadText("t.ini", "[section]\nport = 1\nname = kept\n", schema);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(r.name, "kept");
}

TEST(ReaderTest, ReadsFiles) {
  testing::TempDir dir;
  // A byte order mark and CRLF line ends, neither of which may leak into the section name or the
  // value.
  const std::string path = dir.Write("c.ini", "\xEF\xBB\xBF[section]\r\nname = \"a b\"\r\n");
  Record r;
  const std::vector<Section> schema = SchemaOf(r);
  ASSERT_TRUE(ReadFile(path, schema).has_value());
  EXPECT_EQ(r.name, "a b");

  const std::string link = dir.Path() + "/link.ini";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  // Without this the value left by the first read would satisfy the check below even if reading
  // through the link stored nothing.
  r.name.clear();
  ASSERT_TRUE(ReadFile(link, schema).has_value());
  EXPECT_EQ(r.name, "a b");

  const std::string bad = dir.Write("bad.ini", "[section]\nname value\n");
  // The path as given takes the place that "t.ini" has in the ReadText tests. Column 6 is the v of
  // "value", where '=' was due.
  EXPECT_EQ(ReadFile(bad, schema).error().Text(), bad + ":2:6: expected '='");
}

// The first word of a message tells the step that failed: "open" for a path that can't be opened,
// "read" for one that exists but is a directory or another non-regular file.
TEST(ReaderTest, FileErrorsCarryTheSystemsReason) {
  testing::TempDir dir;
  Record r;
  const std::vector<Section> schema = SchemaOf(r);
  const std::string missing = dir.Path() + "/missing.ini";
  // A regular file, used below as if it were a directory in the path to force the "not a
  // directory" error.
  const std::string file = dir.Write("f", "");
  // Opening a FIFO would wait for a writer; reading /dev/zero would never end.
  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifo_link = dir.Path() + "/fifo-link";
  // The kind of file that counts is that of the link's target: this link is refused, while the
  // link to a regular file in ReadsFiles is read.
  ASSERT_EQ(::symlink(fifo.c_str(), fifo_link.c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {"", "open : no such file or directory"},
      {dir.Path(), "read " + dir.Path() + ": is a directory"},
      {file + "/x", "open " + file + "/x: not a directory"},
      {fifo, "read " + fifo + ": not a regular file"},
      {fifo_link, "read " + fifo_link + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    auto read = ReadFile(path, schema);
    // Has to be an ASSERT, since asking a result that holds a value for its error is undefined. It
    // also ends the test at the first such path.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Text(), error);
  }
}

// A file that starts "[section]\nname = kept\n" and is padded with a comment to `size` bytes.
std::string FileOfSize(std::size_t size) {
  // This start is 10 + 12 + 1 = 23 bytes long, so `size` must be at least 24; a smaller one would
  // cut into it.
  std::string text = "[section]\nname = kept\n#";
  // One byte is left for the final newline, so the result has exactly `size` bytes. The padding
  // continues the comment opened by '#' and stores nothing.
  text.resize(size - 1, 'x');
  return text + '\n';
}

// The limit is inclusive: 16 * 1024 * 1024 = 16777216 bytes are read, one byte more is refused.
TEST(ReaderTest, FilesBeyondSixteenMebibytesAreRefused) {
  testing::TempDir dir;
  Record r;
  const std::vector<Section> schema = SchemaOf(r);
  const std::string largest = dir.Write("largest.ini", FileOfSize(16777216));
  ASSERT_TRUE(ReadFile(largest, schema).has_value());
  // Shows that the largest file was really parsed and not just let through.
  EXPECT_EQ(r.name, "kept");

  const std::string larger = dir.Write("larger.ini", FileOfSize(16777217));
  EXPECT_EQ(ReadFile(larger, schema).error().Text(),
            "read " + larger + ": file exceeds 16777216 bytes");
}

// A section that takes subsections asks for each one's fields at each of its headers, with its
// name as written; its keys store there, a repeated header adds to the same record, and an
// unknown key or a value the field refuses names the subsection.
TEST(ReaderTest, StoresSubsectionsWhereTheSectionTakesThem) {
  // A map keeps its elements in place when others are added, so fields bound to one record stay
  // valid while further subsections arrive. A vector of records could move them.
  std::map<std::string, Record> records;
  std::vector<std::string> asked;
  Record plain;
  const std::vector<Section> schema = {
      {"Section", {TextField("Name", plain.name)}},
      {"Client",
       {},
       [&](const std::string& subsection) {
         asked.push_back(subsection);
         // Creates the record at the first header with this name and finds the same one again
         // later, which is how a repeated header adds to it.
         Record& r = records[subsection];
         return std::vector<Field>{TextField("Name", r.name), Int32Field("Count", r.count)};
       }}};
  ASSERT_TRUE(ReadText("t.ini",
                       "[client \"NAS \\\"one\\\"\"]\nname = a\n[Section]\nname = top\n"
                       "[Client \"two\"]\ncount = 2\n[CLIENT \"NAS \\\"one\\\"\"]\ncount = 1\n",
                       schema)
                  .has_value());
  // Three client headers give three calls, the repeated name included. The names arrive with their
  // escapes resolved, and the section's spelling in the input (client, Client, CLIENT) makes no
  // difference.
  EXPECT_EQ(asked, (std::vector<std::string>{"NAS \"one\"", "two", "NAS \"one\""}));
  EXPECT_EQ(records["NAS \"one\""].name, "a");
  EXPECT_EQ(records["NAS \"one\""].count, 1);
  EXPECT_EQ(records["two"].count, 2);
  EXPECT_EQ(plain.name, "top");

  // Uses the same schema as above, so these reads also add to `records` and `asked`; checks on
  // either belong before this point.
  auto error_of = [&](std::string_view text) {
    auto read = ReadText("t.ini", text, schema);
    return read.has_value() ? std::string() : read.error().Text();
  };
  // The plain [Client] header gives no warning of its own, but the section has no direct fields,
  // so the key below it does.
  EXPECT_EQ(error_of("[Client \"x\"]\nport = 1\n[Client]\nname = y\n"),
            "warnings:\ncan't store data at section \"Client\", subsection \"x\", variable "
            "\"port\"\ncan't store data at section \"Client\", variable \"name\"\n");
  EXPECT_EQ(error_of("[Client \"x\"]\ncount = many\n"),
            "failed to parse \"many\" as int: expected integer at section \"Client\", subsection "
            "\"x\", variable \"count\"");
}

}  // namespace
}  // namespace quorvane::ini
