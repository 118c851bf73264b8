// The argument reader: each kind against values of every other kind, absent and null members,
// byte bodies, integer bounds, and the options records whose errors name their own key.

#include "framework/arguments.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

using framework::Arguments;
using framework::Json;

/// Reads `key` of `value` as one kind; the error text, or "" when the read succeeded.
using Read = std::function<std::string(const Arguments&)>;

// Feeds JSON values to the argument reader and compares the complete error texts, so a change of
// wording fails here as surely as a change of rule. The typed readers return different value
// types; this helper wraps each one so that it yields just its error text, which lets one table
// drive them all. An empty text stands for success, and the value read is dropped, so the table
// proves acceptance and not content. The later tests call the reader directly and do check values,
// for optional members, nested records and directory numbers.
template <class F>
Read reads(F f) {
  return [f](const Arguments& a) {
    auto r = f(a);
    return r ? std::string() : r.error();
  };
}

// Fits reads of key `v` in command `cmd` alone; tests with another key or command spell out the
// whole text.
const std::string kPrefix = "invalid args `v` for command `cmd`: ";

std::string run(const Read& read, const Json& value, bool has_body = false) { return read(Arguments("cmd", value, has_body)); }

TEST(ArgumentsTest, EachKindRefusesOtherKindsInTheReadersWords) {
  // The readers are named locals because the table keeps pointers to them, so they have to live as
  // long as it does.
  const Read text = reads([](const Arguments& a) { return a.text("v"); });
  const Read flag = reads([](const Arguments& a) { return a.flag("v"); });
  // Signedness of the JSON number does not matter, its value does: 9223372036854775807 given as
  // unsigned is read, and one more is refused.
  const Read i64 = reads([](const Arguments& a) { return a.integer<std::int64_t>("v"); });
  const Read u32 = reads([](const Arguments& a) { return a.integer<std::uint32_t>("v"); });
  const Read u64 = reads([](const Arguments& a) { return a.u64("v"); });
  // Whole numbers are accepted here, as with -3, while the integer readers refuse 2.0 even though
  // it has no fraction.
  const Read f64 = reads([](const Arguments& a) { return a.f64("v"); });
  // A wrong container is reported as such; a wrong element is reported by its own type, without
  // its position in the list.
  const Read list = reads([](const Arguments& a) { return a.text_list("v"); });
  // Three levels can fail, each with its own text: an entry that is no array, an array of the
  // wrong length, and a member that is no string.
  const Read pairs = reads([](const Arguments& a) { return a.pair_list("v"); });
  // Elements have to lie between 0 and 255. Base64 text is not decoded but refused like any other
  // string.
  const Read bytes = reads([](const Arguments& a) { return a.byte_list("v"); });
  // Zero is refused although it is an integer, and one fixed sentence replaces the usual type and
  // value texts.
  const Read rid = reads([](const Arguments& a) { return a.resource_id("v"); });
  struct Case {
    const char* kind;
    const Read* read;
    Json value;
    std::string why;  // "" when the value is read
  };
  // The texts separate two failures: "invalid type" when the JSON kind is wrong, "invalid value"
  // when an integer has the right kind but does not fit. For u32, 4294967295 is read and
  // 4294967296 is an invalid value. Floats are shown with their fraction, as `2.0`, so they can't
  // be mistaken for integers in the message.
  const Case cases[] = {
      {"text", &text, "x", ""},
      {"text", &text, 3, "invalid type: integer `3`, expected a string"},
      {"text", &text, nullptr, "invalid type: null, expected a string"},
      {"text", &text, true, "invalid type: boolean `true`, expected a string"},
      {"text", &text, 2.0, "invalid type: floating point `2.0`, expected a string"},
      {"text", &text, Json::array(), "invalid type: sequence, expected a string"},
      {"text", &text, Json::object(), "invalid type: map, expected a string"},
      {"flag", &flag, false, ""},
      {"flag", &flag, "true", "invalid type: string \"true\", expected a boolean"},
      {"flag", &flag, 1, "invalid type: integer `1`, expected a boolean"},
      {"i64", &i64, std::numeric_limits<std::int64_t>::min(), ""},
      {"i64", &i64, 9223372036854775807ull, ""},
      {"i64", &i64, 9223372036854775808ull, "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", &i64, 2.0, "invalid type: floating point `2.0`, expected i64"},
      {"i64", &i64, "1", "invalid type: string \"1\", expected i64"},
      {"u32", &u32, 4294967295u, ""},
      {"u32", &u32, 4294967296ull, "invalid value: integer `4294967296`, expected u32"},
      {"u32", &u32, -1, "invalid value: integer `-1`, expected u32"},
      {"u64", &u64, std::numeric_limits<std::uint64_t>::max(), ""},
      {"u64", &u64, -1, "invalid value: integer `-1`, expected u64"},
      {"u64", &u64, 1.5, "invalid type: floating point `1.5`, expected u64"},
      {"f64", &f64, 1.5, ""},
      {"f64", &f64, -3, ""},
      {"f64", &f64, "1.5", "invalid type: string \"1.5\", expected f64"},
      {"text list", &list, Json::array({"a", "b"}), ""},
      {"text list", &list, "a", "invalid type: string \"a\", expected a sequence"},
      {"text list", &list, Json::array({"a", 2}), "invalid type: integer `2`, expected a string"},
      {"pair list", &pairs, Json::array({Json::array({"a", "b"})}), ""},
      {"pair list", &pairs, Json::array({"a"}), "invalid type: string \"a\", expected a tuple of size 2"},
      {"pair list", &pairs, Json::array({Json::array({"a"})}), "invalid length 1, expected a tuple of size 2"},
      {"pair list", &pairs, Json::array({Json::array({"a", 1})}), "invalid type: integer `1`, expected a string"},
      {"byte list", &bytes, Json::array({0, 255}), ""},
      {"byte list", &bytes, Json::array({256}), "invalid value: integer `256`, expected u8"},
      {"byte list", &bytes, Json::array({-1}), "invalid value: integer `-1`, expected u8"},
      {"byte list", &bytes, "AAE=", "invalid type: string \"AAE=\", expected a sequence"},
      {"resource id", &rid, 7, ""},
      {"resource id", &rid, 0, "expected a resource id"},
      {"resource id", &rid, "7", "expected a resource id"},
  };
  for (const auto& c : cases) {
    // The second object has a member, but not `v`, so the key itself is missed and not just any
    // content; the third stays null, as a call with a byte body has no members.
    const Json given = {{"v", c.value}}, other = {{"w", 1}}, body;
    // The prefix is added to refused cases only, since a successful read gives an empty text.
    EXPECT_EQ(run(*c.read, given), c.why.empty() ? "" : kPrefix + c.why) << c.kind << " " << c.value;
    // Every kind names the absent key, and refuses a byte body before looking at members.
    EXPECT_EQ(run(*c.read, other), kPrefix + "command cmd missing required key v") << c.kind;
    EXPECT_EQ(run(*c.read, body, true),
              kPrefix + "command cmd expected a value for key v but the IPC call used a bytes payload")
        << c.kind;
  }
}

TEST(ArgumentsTest, OptionalReadsTakeAbsentAndNullAsNone) {
  // The last two values are not objects at all. They count as having no members instead of being
  // refused for their type.
  for (const Json& value : {Json::object(), Json{{"v", nullptr}}, Json(nullptr), Json::array({1})}) {
    const Arguments a("cmd", value, false);
    // Two layers are checked: the outer result says the read was valid, the inner optional that
    // there was nothing to read.
    auto t = a.optional_text("v");
    ASSERT_TRUE(t.ok()) << value;
    EXPECT_FALSE(t->has_value());
    auto f = a.optional_flag("v");
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(f->has_value());
    auto n = a.optional_integer<std::int32_t>("v");
    ASSERT_TRUE(n.ok());
    EXPECT_FALSE(n->has_value());
    auto u = a.optional_u64("v");
    ASSERT_TRUE(u.ok());
    EXPECT_FALSE(u->has_value());
    auto raw = a.optional("v");
    // The untyped read has no inner optional: absent and null both come back as JSON null and
    // can't be told apart.
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(*raw, nullptr);
  }
  // 2147483648 is one more than the largest 32-bit signed integer, so it is present and an integer
  // but still does not fit.
  const Json value = {{"v", "x"}, {"n", 2147483648ll}};
  const Arguments given("cmd", value, false);
  EXPECT_EQ(**given.optional_text("v"), "x");
  // Optional covers absence alone: a member that is there must still have the right type.
  EXPECT_EQ(given.optional_flag("v").error(), kPrefix + "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(given.optional_integer<std::int32_t>("n").error(),
            "invalid args `n` for command `cmd`: invalid value: integer `2147483648`, expected i32");
  // A byte body is refused even where the member could be left out.
  const Json none;
  EXPECT_EQ(Arguments("cmd", none, true).optional_text("v").error(),
            kPrefix + "command cmd expected a value for key v but the IPC call used a bytes payload");
}

TEST(ArgumentsTest, OptionsAndRecordsReportUnderTheirOwnKey) {
  const Json value = {{"options", {{"append", "yes"}, {"mode", 420}}}, {"at", {{"x", 1}}}};
  const Arguments a("write_file", value, false);
  auto options = a.options();
  ASSERT_TRUE(options.ok());
  // The message names `options`, the argument of the call, and not the member `append` that was
  // wrong.
  EXPECT_EQ(options->optional_flag("append").error(),
            "invalid args `options` for command `write_file`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(**options->optional_integer<std::uint32_t>("mode"), 420u);
  // The member name passed in does not appear in the text, which again names the outer key.
  EXPECT_EQ(options->fail("mode", "too wide").text, "invalid args `options` for command `write_file`: too wide");
  // A record lacks a field, where the call lacks a key.
  const Arguments at = a.record_in("at", value["at"]);
  EXPECT_EQ(at.f64("y").error(), "invalid args `at` for command `write_file`: missing field `y`");
  EXPECT_EQ(*at.f64("x"), 1.0);
  // Options that are absent, null or not an object have no members.
  for (const Json& none : {Json::object(), Json{{"options", nullptr}}, Json{{"options", 5}}}) {
    const Arguments a("cmd", none, false);
    auto o = a.options();
    ASSERT_TRUE(o.ok()) << none;
    EXPECT_FALSE(o->optional_flag("append")->has_value()) << none;
  }
}

TEST(ArgumentsTest, BaseDirectoriesAreNumbersOfTheList) {
  const Json value = {{"first", 1}, {"last", 23}, {"zero", 0}, {"past", 24}, {"text", "16"}, {"none", nullptr}};
  const Arguments a("cmd", value, false);
  // The caller supplies the wording for a number outside the list; the reader adds the usual
  // prefix.
  auto unknown = [](std::uint16_t n) { return "no directory " + std::to_string(n); };
  // The numbering starts at 1 and ends at 23, so 0 and 24 are the nearest values on either side
  // that have to be refused.
  EXPECT_EQ(**a.optional_base_directory("first", unknown), framework::BaseDirectory::Audio);
  EXPECT_EQ(**a.optional_base_directory("last", unknown), framework::BaseDirectory::Template);
  EXPECT_FALSE(a.optional_base_directory("none", unknown)->has_value());
  EXPECT_FALSE(a.optional_base_directory("absent", unknown)->has_value());
  EXPECT_EQ(a.optional_base_directory("zero", unknown).error(), "invalid args `zero` for command `cmd`: no directory 0");
  EXPECT_EQ(a.optional_base_directory("past", unknown).error(), "invalid args `past` for command `cmd`: no directory 24");
  // The type is checked before the list: "16" would be within the range as a number, but as a
  // string it never reaches the callback.
  EXPECT_EQ(a.optional_base_directory("text", unknown).error(),
            "invalid args `text` for command `cmd`: invalid type: string \"16\", expected u16");
}

TEST(ArgumentsTest, MeaningChecksAreWrappedTheSameWay) {
  const Json value = Json::object();
  const Arguments a("resolve_directory", value, false);
  // The key is not looked up: the arguments are empty, and the text is built from the names alone.
  // A command can thus report a value that was read well but makes no sense.
  EXPECT_EQ(a.error("directory", "unknown directory 99"),
            "invalid args `directory` for command `resolve_directory`: unknown directory 99");
  // The free function gives the same form where no argument reader is at hand, with the command
  // passed in.
  EXPECT_EQ(framework::argument_error("k", "c", "why"), "invalid args `k` for command `c`: why");
}

}  // namespace
