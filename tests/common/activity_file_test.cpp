// The activity file's grammar from both ends: what the writer formats the reader parses back, and
// the reader refuses everything else whole, within its bounds.

#include <trevlo/activity_file.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace af = trevlo::activity_file;

const af::entry mouse{1765970000, "0003:0000046D:0000C077", "Logitech USB Optical Mouse"};
const af::entry receiver{0, "0003:0000046D:0000C52B", "Logitech USB Receiver"};

TEST(ActivityFile, RoundTrip) {
  std::error_code ec;
  // A name of exactly max_name_bytes is still accepted; one byte more is refused in the next test,
  // so this entry sits on the bound.
  const std::string longest_name(af::max_name_bytes, 'n');
  const std::vector<af::entry> entries{
      mouse,
      receiver,
      {INT64_MAX, "0005:0000046D:0000B023", longest_name},  // the longest line there can be
      {42, "0003:00001234:00005678", ""},                    // no name at all
      {42, "0003:00001234:00005678", " Maus \xc3\xa4 "},     // same ids, other name: another identity
  };
  // format reports failure through ec rather than by throwing, and returns an empty string when it
  // fails.
  const std::string text = af::format(entries, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "1765970000 0003:0000046D:0000C077 Logitech USB Optical Mouse\n");
  // The search starts with a line feed so it can only match a whole line, not the tail of another
  // one.
  EXPECT_NE(text.find("\n9223372036854775807 0005:0000046D:0000B023 " + longest_name + "\n"), std::string::npos);
  // The last two entries share the time and ids and differ only in the name, yet both survive. The
  // identity that must not repeat therefore includes the name.
  EXPECT_EQ(af::parse(text, ec), entries);
  EXPECT_FALSE(ec);

  // Empty text is a valid file with no entries and no error. A refused file also gives an empty
  // vector, so only ec tells the two apart.
  EXPECT_TRUE(af::parse("", ec).empty());
  EXPECT_FALSE(ec);
}

TEST(ActivityFile, ParserRefusesTheWholeFileForOneBadLine) {
  const std::string good = "1765970000 0003:0000046D:0000C077 Logitech USB Optical Mouse\n";
  struct row {
    const char* what;
    std::string text;
    std::errc error;
  };
  // Grammar faults give invalid_argument, an overlong line gives value_too_large, and too many
  // lines or bytes give file_too_large. The 19-digit time in the overlong-line row is as wide as
  // INT64_MAX. That row is reported as too long, not as a bad name, so the line bound is checked
  // before the name bound.
  const std::vector<row> rows{
      {"no final line feed", good + "5 0003:0000046D:0000C077 Mouse", std::errc::invalid_argument},
      {"carriage return", "5 0003:0000046D:0000C077 Mouse\r\n", std::errc::invalid_argument},
      {"tab in the name", "5 0003:0000046D:0000C077 Mo\tuse\n", std::errc::invalid_argument},
      {"DEL in the name", "5 0003:0000046D:0000C077 Mo\x7fuse\n", std::errc::invalid_argument},
      {"negative time", "-5 0003:0000046D:0000C077 Mouse\n", std::errc::invalid_argument},
      {"leading zero", "05 0003:0000046D:0000C077 Mouse\n", std::errc::invalid_argument},
      {"time past int64", "9223372036854775808 0003:0000046D:0000C077 Mouse\n", std::errc::invalid_argument},
      {"fractional time", "5.5 0003:0000046D:0000C077 Mouse\n", std::errc::invalid_argument},
      {"lower-case hex", "5 0003:0000046d:0000c077 Mouse\n", std::errc::invalid_argument},
      {"short vendor", "5 0003:046D:0000C077 Mouse\n", std::errc::invalid_argument},
      {"no name separator", "5 0003:0000046D:0000C077\n", std::errc::invalid_argument},
      {"two spaces after the time", "5  0003:0000046D:0000C077 Mouse\n", std::errc::invalid_argument},
      {"empty line", good + "\n", std::errc::invalid_argument},
      {"an identity twice", good + good, std::errc::invalid_argument},
      {"binary garbage", std::string("\0\1\2\n", 4), std::errc::invalid_argument},
      {"a name one byte too long", "1 0003:0000046D:0000C077 " + std::string(af::max_name_bytes + 1, 'n') + "\n",
       std::errc::invalid_argument},
      {"a line one byte longer than the longest",
       "1000000000000000000 0003:0000046D:0000C077 " + std::string(af::max_name_bytes + 1, 'n') + "\n",
       std::errc::value_too_large},
      {"a line without end longer than any line", std::string(af::max_line_bytes, '1'), std::errc::value_too_large},
      {"too many lines", [] {
         std::string t;
         // The loop uses <= and so writes max_lines + 1 lines. The names M0, M1, … differ, so the
         // line count is the only bound broken.
         for (std::size_t i = 0; i <= af::max_lines; ++i) t += std::to_string(i) + " 0003:0000046D:0000C077 M" + std::to_string(i) + "\n";
         return t;
       }(),
       std::errc::file_too_large},
      {"more bytes than the largest file", std::string(af::max_file_bytes + 1, '\n'), std::errc::file_too_large},
  };
  // Each refused text must yield no entries at all, never a prefix of the good lines, together
  // with exactly the expected errc.
  for (const auto& r : rows) {
    std::error_code ec;
    EXPECT_TRUE(af::parse(r.text, ec).empty()) << r.what;
    EXPECT_EQ(ec, std::make_error_code(r.error)) << r.what << ": " << ec.message();
  }

  // The largest valid file, for comparison, is accepted.
  std::string full;
  // Each line has a 19-digit time and a name of exactly max_name_bytes: max_name_bytes − 3 letters
  // plus the three digits of 100 + i. The names stay distinct only while 100 + i has three digits.
  for (std::size_t i = 0; i < af::max_lines; ++i) {
    full += std::to_string(1000000000000000000LL + static_cast<long long>(i)) + " 0003:0000046D:0000C077 " +
            std::string(af::max_name_bytes - 3, 'n') + std::to_string(100 + i) + "\n";
  }
  std::error_code ec;
  // The sum of max_lines longest lines equals max_file_bytes, so the file bound and the line bound
  // agree.
  EXPECT_EQ(full.size(), af::max_file_bytes);
  EXPECT_EQ(af::parse(full, ec).size(), af::max_lines) << ec.message();
}

TEST(ActivityFile, FormatRefusesWhatTheParserWould) {
  std::error_code ec;
  // Each entry breaks one rule: a negative time, ids without their fixed-width fields, and a line
  // feed inside the name.
  for (const af::entry& bad : {af::entry{-1, mouse.hid_id, mouse.name}, af::entry{1, "3:46D:C077", mouse.name},
                               af::entry{1, mouse.hid_id, "two\nlines"}}) {
    EXPECT_TRUE(af::format({bad}, ec).empty());
    EXPECT_EQ(ec, std::errc::invalid_argument);
  }
  // A repeated identity is refused on the writing side too, so format never produces a file that
  // parse would reject.
  EXPECT_TRUE(af::format({mouse, mouse}, ec).empty());
  EXPECT_EQ(ec, std::errc::invalid_argument);

  std::vector<af::entry> many;
  for (std::size_t i = 0; i <= af::max_lines; ++i) many.push_back({1, mouse.hid_id, "M" + std::to_string(i)});
  EXPECT_TRUE(af::format(many, ec).empty());
  EXPECT_EQ(ec, std::errc::file_too_large);
}

class ActivityFileRead : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array. Each test
    // gets its own directory, which TearDown removes.
    char pattern[] = "/tmp/trevlo-activity-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    // Binary mode writes the bytes unchanged, so line feeds and sizes in the file match the test
    // text exactly.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  std::filesystem::path dir_;
};

// read takes the uid that must own the file and checks the file's kind and owner before its
// content.
TEST_F(ActivityFileRead, ReadsTheOwnersRegularFileOnly) {
  std::error_code ec;
  const auto file = write("activity", "5 0003:0000046D:0000C077 Mouse\n");
  EXPECT_EQ(af::read(file, ::geteuid(), ec), (std::vector<af::entry>{{5, "0003:0000046D:0000C077", "Mouse"}}));
  EXPECT_FALSE(ec) << ec.message();

  // Someone else's file is not believed: a group member could have put it there.
  EXPECT_TRUE(af::read(file, ::geteuid() + 1, ec).empty());
  EXPECT_EQ(ec, std::errc::permission_denied);

  // A FIFO is neither waited on nor read.
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(af::read(fifo, ::geteuid(), ec).empty());
  EXPECT_EQ(ec, std::errc::not_supported);

  // A symbolic link is not followed.
  std::filesystem::create_symlink(file, dir_ / "link");
  // The link points at the valid file above, yet read refuses it with ELOOP instead of reading
  // through it.
  EXPECT_TRUE(af::read(dir_ / "link", ::geteuid(), ec).empty());
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);

  // A missing file is an error, unlike an existing empty file, which parses to no entries.
  EXPECT_TRUE(af::read(dir_ / "missing", ::geteuid(), ec).empty());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(ActivityFileRead, ABigFileIsRefusedAfterItsBoundIsRead) {
  std::error_code ec;
  // The content is one line with no end. The expected error is still the file bound, not the line
  // bound.
  const auto file = write("activity", std::string(4 * 1024 * 1024, '1'));
  EXPECT_TRUE(af::read(file, ::geteuid(), ec).empty());
  EXPECT_EQ(ec, std::errc::file_too_large);
}

TEST(ActivityFilePath, EnvironmentReplacesTheDefault) {
  // path() reads the variable once; this process sets it before the first call.
  ::setenv(af::environment_variable, "/tmp/elsewhere/activity", 1);
  EXPECT_EQ(af::path(), "/tmp/elsewhere/activity");
  ::setenv(af::environment_variable, "/tmp/later", 1);
  EXPECT_EQ(af::path(), "/tmp/elsewhere/activity");
}

}  // namespace
