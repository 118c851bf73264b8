// The closed list of charsets: the system converter is opened for nothing else, by our readers
// or by the MIME library, whatever a message names; the conversion never reads past its input;
// the library's copy of a message whose labels are all listed is the message itself.

#include "src/email/charset.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "src/email/charset_list.h"
#include "src/email/parse.h"
#include "src/email/parse_input.h"
#include "tests/email/converter_watch.h"
#include "tests/support/fixture_file.h"

namespace {

namespace fs = std::filesystem;
using email::parse::listed_charset;
using email::parse::parse_message;

/// The names in `names` that are no listed charset's.
std::vector<std::string> unlisted(const std::set<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (!test_support::is_listed_converter_name(name)) out.push_back(name);
  }
  return out;
}

/// Every message of the mail fixtures, by file name.
std::vector<std::pair<std::string, std::string>> mail_fixtures() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::directory_iterator(fs::path(QUENDRA_SOURCE_DIR) / "tests/fixtures/mail")) {
    out.emplace_back(entry.path().filename().string(), test_support::read_file(entry.path()));
  }
  return out;
}

/// A message with the given header lines, a text body and one attached part with its headers.
std::string message(const std::string& headers, const std::string& part) {
  return "From: a@example.pt\r\n" + headers +
         "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nhi\r\n--B\r\n" + part +
         "\r\nDATA\r\n--B--\r\n";
}

TEST(Charsets, TheConverterIsOpenedForListedCharsetsOnly) {
  const std::vector<std::string> labels = {"iso-2022-cn-ext", "x-unlisted", "UTF-8 ", "utf-8\"", "x*y", "", "cp949",
                                           "csISO2022CN"};
  std::vector<std::string> messages;
  for (const std::string& l : labels) {
    const std::string w = "=?" + l + "?B?Dg==?=";
    messages.push_back(message("Subject: " + w + " x" + w + "y\r\nTo: " + w + " <b@example.pt>, (" + w +
                                   ") c@example.pt\r\nComments: " + w + "\r\n",
                               "Content-Type: application/pdf; name=\"" + w + "\"\r\nContent-Description: " + w +
                                   "\r\nContent-Disposition: attachment; filename*=" + l + "''%0E"));
    messages.push_back(message("", "Content-Type: application/pdf; name*0*=\"" + l +
                                       "'zh'%0E\"; name*1*=%0E\r\nContent-Disposition: attachment;\r\n filename*1*=" + l +
                                       "'zh'%0E;\r\n filename*0=\"a;b*=\\\"c\" ; filename*2*=\r\n \"" + l + "''x\""));
    messages.push_back(message("", "Content-Type: text/plain; charset=\"" + l + "\"; name=a.txt\r\n"));
  }
  for (const auto& [name, raw] : mail_fixtures()) messages.push_back(raw);
  test_support::take_converter_names();
  for (const std::string& raw : messages) {
    auto parsed = parse_message(raw);
    ASSERT_TRUE(parsed.ok()) << raw;
    EXPECT_EQ(unlisted(test_support::take_converter_names()), std::vector<std::string>{}) << raw;
  }
}

TEST(Charsets, EveryListedSpellingNamesOneConverterForTheLibraryToo) {
  // The library names a label it is left through its own table: for each listed spelling that
  // must be our converter, or nothing the system knows (the library then reads the text as its
  // fallback), never another converter.
  g_mime_init();
  std::string sample;
  for (int i = 0; i < 256; ++i) sample += {static_cast<char>(i), 'a', static_cast<char>(255 - i), ' '};
  for (const auto& listed : email::parse::listed_charsets()) {
    const std::string label(listed.label);
    EXPECT_TRUE(listed_charset(label)) << label;
    EXPECT_TRUE(email::parse::spelled_as_listed(label)) << label;
    const char* library_name = g_mime_charset_iconv_name(label.c_str());
    const auto library_reading = email::parse::convert_to_utf8(sample, library_name);
    if (listed.reading != email::parse::CharsetReading::converted) {
      // Read as UTF-8 or as undeclared here; the library's converter is UTF-8's or ASCII's.
      EXPECT_TRUE(!library_reading || library_reading == email::parse::convert_to_utf8(sample, "UTF-8") ||
                  library_reading == email::parse::convert_to_utf8(sample, "US-ASCII"))
          << label << " is " << library_name << " to the library";
      continue;
    }
    const auto ours = email::parse::convert_to_utf8(sample, listed.converter);
    ASSERT_TRUE(ours) << label << ": the system has no converter " << listed.converter;
    if (library_reading) {
      EXPECT_EQ(*library_reading, *ours) << label << " is " << library_name << " to the library";
    }
  }
}

TEST(Charsets, LabelsAreMatchedLooselyButNamedToTheLibraryExactly) {
  struct Case {
    std::string label;
    bool listed;
    bool spelled_as_listed;
  };
  const std::vector<Case> cases = {
      {"utf-8", true, true},         {"UTF-8", true, true},          {"Utf8", true, true},
      {"\"utf-8\"", true, false},    {" UTF_8 ", true, false},       {"utf#-8", true, false},
      {"ISO8859-1", true, true},     {"iso_8859_1", true, false},    {"Windows-1252", true, true},
      {"KS_C_5601-1987", true, true}, {"iso-2022-cn-ext", false, false}, {"cp949", false, false},
      {"utf-32", false, false},      {"", false, false},             {"utf-8\xc3\xa9", false, false},
      {std::string(40, 'a'), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listed_charset(c.label).has_value(), c.listed) << c.label;
    EXPECT_EQ(email::parse::spelled_as_listed(c.label), c.spelled_as_listed) << c.label;
  }
}

TEST(Charsets, ConversionNeverReadsPastItsInput) {
  // Some converters refuse a text only after taking all of it (ISO-2022-CN-EXT on a text ending
  // in SO, CP949 on some cut sequences): the conversion stops at the end of its bytes all the
  // same. The bytes after the slice stand for the rest of a message and of the heap.
  struct Case {
    const char* converter;
    std::string slice;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ISO-2022-CN-EXT", "\x0e", "\uFFFD"},
      {"ISO-2022-CN-EXT", "Promo\x0e", "Promo\uFFFD"},
      {"CP949", "ok \xa2\xe8", "ok \uFFFD"},
  };
  for (const Case& c : cases) {
    const std::string buffer = c.slice + std::string(4096, 'S');
    const auto text = email::parse::convert_to_utf8(std::string_view(buffer).substr(0, c.slice.size()), c.converter);
    ASSERT_TRUE(text) << c.converter;
    EXPECT_EQ(*text, c.text) << c.converter;
  }
}

TEST(Charsets, TheLibraryCopyOfListedMailIsTheMessageItself) {
  std::vector<std::string> listed;
  for (const auto& [name, raw] : mail_fixtures()) {
    if (!name.starts_with("iso-2022-cn-ext") && !name.starts_with("unlisted-")) listed.push_back(raw);
  }
  listed.push_back(message("Subject: =?UTF-8?Q?a?= =?utf-8*pt?B?YQ==?= =?ISO-8859-1?Q?=E9?= a=?b 50% =? x ?=\r\n",
                           "Content-Type: application/pdf; name*0*=utf-8'pt'%41; name*1*=%42\r\n"
                           "Content-Disposition: attachment; filename*=\"ISO-8859-15''%A4\"; a=\"x*y\"\r\n"));
  for (const std::string& raw : listed) {
    std::string copy = raw;
    const auto marks = email::parse::prepare_library_copy(copy.data(), copy.size());
    EXPECT_FALSE(marks.marked) << raw;
    EXPECT_EQ(copy, raw);
  }
}

TEST(Charsets, TheLibraryCopyKeepsUnlistedLabelsFromTheLibrary) {
  struct Case {
    std::string raw;
    std::string copy;
  };
  const std::vector<Case> cases = {
      {"Subject: =?x-no?Q?a?= =?UTF-8?Q?b?= =?utf#-8?Q?c?= =?x?Y?d?=", "Subject: =~x-no?Q?a?= =?UTF-8?Q?b?= =~utf#-8?Q?c?= =?x?Y?d?="},
      // Line breaks are nothing to the library's decoder of encoded words.
      {"Subject: =\r?x?Q?a?= =?utf-8\r?Q?b?= =?utf-8?\r\n Q?c?=", "Subject: =\r~x?Q?a?= =~utf-8\r?Q?b?= =?utf-8?\r\n Q?c?="},
      // A mark follows no "=" of the message, so turning it back is exact.
      {"Subject: a =~ b=^ =?x?q?c?=", "Subject: a =~ b=^ =`x?q?c?="},
      {"Content-Type: a/b; name*=x-no'pt'%41; c*0*=\"x\\\"y''z\";\r\n d*=''w",
       "Content-Type: a/b; name*=    us''%41; c*0*=  \"us''z\";\r\n d*=  w"},
      // The library undoes escapes before it looks for a "'"; a value without its closing quote
      // is a token to it that begins with the quote.
      {"Content-Type: a/b; name*=\"x\\'y''z\"; m*=\"utf-8''abc;d", "Content-Type: a/b; name*= \"us'''z\"; m*=    us''abc;d"},
      {std::string("Content-Type: a/b; name*=\"x-no''a\0b\"", 35), std::string("Content-Type: a/b; name*=   us''a\0b\"", 35)},
      // In a parameter field a word is decoded twice by the library: one whose text could read as
      // syntax the second time is not decoded at all.
      {"Content-Type: a/b; name=\"=?UTF-8?B?PT94LWV2aWw/UT9hPz0=?=\"; c=\"=?UTF-8?Q?caf=C3=A9?=\"; d=\"=?UTF-8?Q?O'B?=\"",
       "Content-Type: a/b; name=\"=~UTF-8?B?PT94LWV2aWw/UT9hPz0=?=\"; c=\"=?UTF-8?Q?caf=C3=A9?=\"; d=\"=~UTF-8?Q?O'B?=\""},
      // A third "'" would make the rest a charset: with no room for "us''" every "'" goes.
      {"Content-Type: a/b; name*=x''O'Bri'en; m*=x-no''O'Brien", "Content-Type: a/b; name*=         en; m*=  us''O'Brien"},
      // Not a parameter field, a piece without a charset: as they were. Quotes of a plain value are
      // not followed (the library does not follow them everywhere): its "*=x'" is taken too.
      {"Subject: a*=x''b\r\nContent-Type: a/b; n=\"*=x'y'\"; m*1*=%41", "Subject: a*=x''b\r\nContent-Type: a/b; n=\"*=us''\"; m*1*=%41"},
      {"Content-Disposition: in\"line*=UTF-8; a*=U\xabTF-8'' x", "Content-Disposition: in\"line*=UTF-8; a*=    us'' x"},
  };
  for (const Case& c : cases) {
    std::string copy = c.raw;
    const auto marks = email::parse::prepare_library_copy(copy.data(), copy.size());
    EXPECT_EQ(copy, c.copy) << c.raw;
    EXPECT_EQ(copy.size(), c.raw.size());
    if (c.raw.find("Content-") == std::string::npos) {
      EXPECT_EQ(email::parse::unmark(copy, marks), c.raw);
    }
  }
}

}  // namespace
