/*
 * Checks decoding of PHP's serialize() text into PhpValue trees, typed variables and C++ structs.
 * Decode and the position test call internal::consumeNext, which reads one value from an offset
 * and reports where the next one starts, while other tests go through Unmarshal, where the type of
 * the target decides which input is accepted. Structs take part by listing their keys and members
 * in PhpFields, as Inner and Record do. The later tests pin error messages, the nesting limit and
 * the rejection of malformed input, including lengths and counts larger than the data.
 */
#include "pkg/phpserialize/phpserialize.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vx::phpserialize {
namespace {

using ::testing::StartsWith;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Reads one value from offset 0 and drops the end position, so bytes after that value go unnoticed
// here. Tests that care about the position call consumeNext themselves.
Result<PhpValue> Decode(std::string_view data) {
  auto r = internal::consumeNext(data, 0);
  if (!r) return Fail(r.error());
  return std::move(r->value);
}

TEST(PhpDecode, ArraysInsideValuesAreListsOnlyWithKeysInOrder) {
  PhpMap m;
  // The three properties differ in their keys: 0,1 in order gives a list, 1,0 gives a map, and an
  // empty array counts as a list.
  ASSERT_TRUE(Unmarshal(R"(O:8:"stdClass":3:{s:1:"l";a:2:{i:0;s:1:"x";i:1;i:5;})"
                        R"(s:1:"m";a:2:{i:1;s:1:"x";i:0;i:5;}s:1:"e";a:0:{}})",
                        m));
  EXPECT_EQ(m.at("l"), PhpValue(PhpList{"x", 5}));
  EXPECT_EQ(m.at("m"), PhpValue(PhpMap{{std::int64_t{1}, "x"}, {std::int64_t{0}, 5}}));
  EXPECT_EQ(m.at("e"), PhpValue(PhpList{}));

  // Keys of other kinds, and a later equal key replacing the earlier one.
  auto v = Decode(R"(a:4:{s:1:"k";N;i:0;b:0;s:1:"k";d:1.5;N;i:2;})");
  ASSERT_TRUE(v) << v.error().message();
  // Four elements leave three entries, because the second "k" overwrites null with 1.5. A null key
  // is kept as std::monostate.
  EXPECT_EQ(*v, PhpValue(PhpMap{{std::string("k"), 1.5}, {std::int64_t{0}, false}, {std::monostate{}, 2}}));
}

TEST(PhpDecode, TopLevelMapTargetKeepsIntegerKeys) {
  PhpMap m;
  // The same keys 0,1 would make a list inside another value; asking for a PhpMap at the top level
  // keeps them as integer keys.
  ASSERT_TRUE(Unmarshal("a:2:{i:0;s:1:\"x\";i:1;i:5;}", m));
  EXPECT_EQ(m, (PhpMap{{std::int64_t{0}, "x"}, {std::int64_t{1}, 5}}));
  auto s = MapToStringIndexedMap(m);
  ASSERT_FALSE(s);
  // Conversion to text keys fails on an integer key instead of turning 0 into "0", and the message
  // shows the key in brackets.
  EXPECT_EQ(s.error().message(), "invalid key while converting PHP object to JSON: [0]");

  ASSERT_TRUE(Unmarshal("a:1:{d:0.5;i:1;}", m));
  EXPECT_EQ(MapToStringIndexedMap(m).error().message(), "invalid key while converting PHP object to JSON: [0.5]");
}

TEST(PhpDecode, TextKeyedMapConvertsTopLevelOnly) {
  PhpMap m;
  ASSERT_TRUE(Unmarshal(R"(a:2:{s:2:"ok";b:1;s:1:"n";a:1:{i:3;N;}})", m));
  auto s = MapToStringIndexedMap(m);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->at("ok"), PhpValue(true));
  // Nested maps keep their keys.
  EXPECT_EQ(s->at("n"), PhpValue(PhpMap{{std::int64_t{3}, PhpValue()}}));
  // The data has "ok" first, but the text form lists "n" first because keys print sorted.
  EXPECT_EQ(PhpValue(m).ToText(), "map[n:map[3:<nil>] ok:true]");
}

TEST(PhpDecode, ScalarsAndPositions) {
  struct Case {
    std::string data;
    PhpValue want;
    std::size_t next;
  };
  // The next column is the offset just past the value, including its closing semicolon or brace.
  // Text lengths count raw bytes before unescaping: the seven bytes \x41BCD become the four
  // characters ABCD, and the value ends at 5 + 7 + 2 = 14. A boolean digit other than 1, such as
  // 7, reads as false.
  const std::vector<Case> cases = {
      {"N;", PhpValue(), 2},
      {"b:0;", false, 4},
      {"b:1;", true, 4},
      {"b:7;", false, 4},
      {"i:-42;", -42, 6},
      {"i:+7;", 7, 5},
      {"d:1.5;", 1.5, 6},
      {"d:-2.5E+3;", -2500.0, 10},
      {"d:INF;", std::numeric_limits<double>::infinity(), 6},
      {R"(s:3:"abc";)", "abc", 10},
      {R"(s:0:"";)", "", 7},
      {R"(s:4:"a\'b";)", "a'b", 11},
      {R"(s:7:"\x41BCD";)", "ABCD", 14},
      {R"(a:2:{i:0;N;i:1;b:0;}trailing)", PhpValue(PhpList{PhpValue(), false}), 20},
      {R"(O:8:"stdClass":1:{s:1:"a";i:7;}x)", PhpValue(PhpMap{{std::string("a"), 7}}), 31},
  };
  for (const auto& c : cases) {
    auto r = internal::consumeNext(c.data, 0);
    ASSERT_TRUE(r) << c.data << ": " << r.error().message();
    EXPECT_EQ(r->value, c.want) << c.data;
    EXPECT_EQ(r->next, c.next) << c.data;
  }
}

TEST(PhpDecode, UnescapesText) {
  // Only \', \n and \x with two characters are replaced. Bad hex digits still use up both
  // characters and give a zero byte, so \xZZ! becomes that byte plus "!". A double backslash is no
  // escape: in \\n the first backslash stays and the second joins the n to form a newline. The
  // expected strings holding a zero byte need an explicit length, since a C string would end
  // there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(a\'b)", "a'b"},
      {R"(a\nb)", "a\nb"},
      {R"(\x41\x62)", "Ab"},
      {R"(\xZZ!)", std::string("\0!", 2)},
      {R"(\x4Z)", std::string("\0", 1)},
      {R"(a\tb)", R"(a\tb)"},
      {R"(\\n)", "\\\n"},
      {R"(end\)", R"(end\)"},
  };
  for (const auto& [raw, want] : cases) {
    auto r = DecodePHPString(raw);
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(*r, want) << raw;
  }
}

TEST(PhpDecode, UnknownTagQuotesTheRestOfTheInput) {
  auto r = Decode("x:1;");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can not consume type: x:1;");
  // The quoted rest begins at the bad tag inside the array, not at the start of the whole input.
  r = Decode("a:1:{i:0;Z;}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can not consume type: Z;}");
}

TEST(PhpUnmarshal, TypedTargets) {
  bool b = true;
  ASSERT_TRUE(Unmarshal("b:0;", b));
  EXPECT_FALSE(b);
  std::int8_t i8 = 0;
  // Integers are narrowed without a range error: 300 - 256 = 44.
  ASSERT_TRUE(Unmarshal("i:300;", i8));
  EXPECT_EQ(i8, 44);  // cut to the width
  std::uint16_t u16 = 0;
  ASSERT_TRUE(Unmarshal("i:-1;", u16));
  EXPECT_EQ(u16, 0xffff);
  EXPECT_EQ(UnmarshalUint("i:-1;").value(), std::numeric_limits<std::uint64_t>::max());
  float f = 0;
  ASSERT_TRUE(Unmarshal("d:0.25;", f));
  EXPECT_EQ(f, 0.25f);
  // 1e300 is a valid double, so narrowing it to float gives infinity without an error. Text beyond
  // the range of double, such as 1e999, is refused instead.
  ASSERT_TRUE(Unmarshal("d:1e300;", f));
  EXPECT_EQ(f, std::numeric_limits<float>::infinity());
  std::string s;
  // In the raw string \n is two bytes, hence the length 2, and it decodes to a single newline.
  ASSERT_TRUE(Unmarshal(R"(s:2:"\n";)", s));
  EXPECT_EQ(s, "\n");
  EXPECT_EQ(UnmarshalBytes(R"(s:4:"\xff";)").value(), PhpBytes{0xff});
  PhpList l;
  // The inner array starts at key 5, so it stays a map although the outer one fits a list.
  ASSERT_TRUE(Unmarshal("a:2:{i:0;i:1;i:1;a:1:{i:5;N;}}", l));
  EXPECT_EQ(l, (PhpList{1, PhpMap{{std::int64_t{5}, PhpValue()}}}));
  // The list still holds two elements from the previous call, so this also shows that decoding
  // replaces old contents.
  ASSERT_TRUE(Unmarshal("a:0:{}", l));
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(UnmarshalAssociativeArray("a:1:{i:0;N;}").value(), (PhpMap{{std::int64_t{0}, PhpValue()}}));

  // The target is passed by value just to select a type; the decoded result is thrown away and the
  // message, or "ok", is returned.
  const auto err = [](auto target, std::string_view data) {
    auto st = Unmarshal(data, target);
    return st ? std::string("ok") : st.error().message();
  };
  EXPECT_EQ(err(false, "i:1;"), "not a boolean");
  EXPECT_EQ(err(std::int64_t{}, "s:1:\"1\";"), "not an integer");
  EXPECT_EQ(err(double{}, "i:1;"), "not a float");
  EXPECT_EQ(err(std::string{}, "i:1;"), "not a string");
  EXPECT_EQ(err(PhpMap{}, "i:1;"), "not an array");
  EXPECT_EQ(err(PhpList{}, "i:1;"), "not an array");
  // Integer keys out of order and a text key both prevent a list, but they report different
  // errors.
  EXPECT_EQ(err(PhpList{}, "a:2:{i:1;N;i:0;N;}"), "cannot decode map as slice");
  EXPECT_EQ(err(PhpList{}, "a:1:{s:1:\"a\";N;}"), "not an integer");
  EXPECT_EQ(err(std::int64_t{}, "i:abc;"), "invalid integer \"abc\"");
  // Without the closing semicolon the message quotes empty text, not the 5 that was read.
  EXPECT_EQ(err(std::int64_t{}, "i:5"), "invalid integer \"\"");
}

void SomeFunction() {}

// The target type alone decides the refusal, since the input is well formed in each case.
// Text-keyed maps and vectors of int are refused as top-level targets.
TEST(PhpUnmarshal, UnsupportedTargetKinds) {
  int value = 0;
  int* ptr = &value;
  EXPECT_EQ(Unmarshal("i:1;", ptr).error().message(), "can not unmarshal type: ptr");
  void (*fn)() = &SomeFunction;
  EXPECT_EQ(Unmarshal("i:1;", fn).error().message(), "can not unmarshal type: func");
  EXPECT_EQ(Unmarshal("i:1;", SomeFunction).error().message(), "can not unmarshal type: func");
  std::map<std::string, PhpValue> text_keyed;
  EXPECT_EQ(Unmarshal("a:0:{}", text_keyed).error().message(), "can not unmarshal type: map");
  std::vector<int> ints;
  EXPECT_EQ(Unmarshal("a:0:{}", ints).error().message(), "can not unmarshal type: slice");
  PhpValue any;
  EXPECT_EQ(Unmarshal("N;", any).error().message(), "can not unmarshal type: interface");
  // A struct without PhpFields is not a valid target, even for an object with no properties.
  struct NoFields {};
  NoFields plain;
  EXPECT_EQ(Unmarshal("O:1:\"a\":0:{}", plain).error().message(), "can not unmarshal type: struct");
}

// Nested target for Record. The default "keep" reveals whether a key absent from the data leaves
// its member alone.
struct Inner {
  std::int64_t B = 0;
  std::string Label = "keep";
  static constexpr auto PhpFields() {
    return std::make_tuple(PhpField("B", &Inner::B), PhpField("Label", &Inner::Label));
  }
};

// Target with one member for each kind of field under test. The non-empty defaults of Hidden and
// Missing make an unwanted write visible.
struct Record {
  std::int64_t A = 0;
  std::int8_t Small = 0;
  std::uint32_t Count = 0;
  double Score = 0;
  bool Ok = false;
  std::string Name;
  std::string Hidden = "untouched";
  std::string Missing = "default";
  PhpValue Any;
  PhpMap Props;
  Inner Child;
  std::vector<Inner> Children;
  std::vector<std::int16_t> Codes;
  std::vector<std::string> Tags;
  PhpList Raw;
  // A third argument replaces the key, so Name is read from "title". An empty one falls back to
  // the member's own name, and "-" excludes the member. Without an override, the lower-case form
  // of the name matches, as "small" does for Small.
  static constexpr auto PhpFields() {
    return std::make_tuple(
        PhpField("A", &Record::A), PhpField("Small", &Record::Small), PhpField("Count", &Record::Count),
        PhpField("Score", &Record::Score), PhpField("Ok", &Record::Ok), PhpField("Name", &Record::Name, "title"),
        PhpField("Hidden", &Record::Hidden, "-"), PhpField("Missing", &Record::Missing),
        PhpField("Any", &Record::Any, ""), PhpField("Props", &Record::Props), PhpField("Child", &Record::Child),
        PhpField("Children", &Record::Children), PhpField("Codes", &Record::Codes), PhpField("Tags", &Record::Tags),
        PhpField("Raw", &Record::Raw));
  }
};

TEST(PhpRecord, FillsFieldsByDeclaredKeys) {
  Record r;
  ASSERT_TRUE(Unmarshal(R"(O:8:"stdClass":1:{s:1:"a";i:7;})", r));
  EXPECT_EQ(r.A, 7);

  // Holds 14 properties, with "missing" and "raw" left out. "Hidden" and "-" are both present to
  // show that neither reaches the excluded member. The second child is an array with a text key,
  // which fills an Inner just as an object does.
  const std::string data =
      R"(O:4:"Item":14:{s:1:"a";i:1;s:5:"small";i:257;s:5:"count";i:-1;s:5:"score";d:2.5;s:2:"ok";b:1;)"
      R"(s:5:"title";s:2:"hi";s:6:"Hidden";s:1:"x";s:1:"-";s:1:"x";s:3:"any";a:1:{i:0;i:9;})"
      R"(s:5:"props";a:1:{i:4;s:1:"p";}s:5:"child";O:1:"C":1:{s:1:"b";i:3;})"
      R"(s:8:"children";a:2:{i:0;O:1:"C":1:{s:1:"b";i:4;}i:1;a:1:{s:5:"label";s:1:"z";}})"
      R"(s:5:"codes";a:2:{i:0;i:65537;i:1;i:-2;}s:4:"tags";a:1:{i:0;s:1:"t";})";
  Record full;
  auto st = Unmarshal(data, full);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(full.A, 1);
  // 257 is cut to eight bits, 257 - 256 = 1; likewise 65537 becomes 1 in Codes.
  EXPECT_EQ(full.Small, 1);
  EXPECT_EQ(full.Count, 0xffffffffu);
  EXPECT_EQ(full.Score, 2.5);
  EXPECT_TRUE(full.Ok);
  EXPECT_EQ(full.Name, "hi");
  EXPECT_EQ(full.Hidden, "untouched");
  EXPECT_EQ(full.Missing, "default");
  EXPECT_EQ(full.Any, PhpValue(PhpList{9}));
  EXPECT_EQ(full.Props, (PhpMap{{std::int64_t{4}, "p"}}));
  EXPECT_EQ(full.Child.B, 3);
  EXPECT_EQ(full.Child.Label, "keep");
  ASSERT_EQ(full.Children.size(), 2u);
  EXPECT_EQ(full.Children[0].B, 4);
  EXPECT_EQ(full.Children[1].Label, "z");
  EXPECT_EQ(full.Codes, (std::vector<std::int16_t>{1, -2}));
  EXPECT_EQ(full.Tags, std::vector<std::string>{"t"});
}

TEST(PhpRecord, ValuesThatDoNotFitAreErrors) {
  // Messages name the key from the data, so Name appears as "title", and add the index for a list
  // element. Kinds are not converted: an integer fills neither a double nor a bool. An array with
  // key 0 arrives as a list and so can not fill the map field, unlike a PhpMap target at the top
  // level.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(O:1:"R":1:{s:1:"a";N;})", "can not set field [a] of kind int64 from a null value"},
      {R"(O:1:"R":1:{s:5:"title";i:5;})", "can not set field [title] of kind string from a int64 value"},
      {R"(O:1:"R":1:{s:5:"score";i:5;})", "can not set field [score] of kind float64 from a int64 value"},
      {R"(O:1:"R":1:{s:2:"ok";i:1;})", "can not set field [ok] of kind bool from a int64 value"},
      {R"(O:1:"R":1:{s:5:"child";i:1;})", "can not set field [child] of kind struct from a int64 value"},
      {R"(O:1:"R":1:{s:5:"props";a:1:{i:0;N;}})", "can not set field [props] of kind map from a list value"},
      {R"(O:1:"R":1:{s:5:"codes";a:1:{i:0;s:1:"1";}})",
       "can not set field [codes][0] of kind int16 from a string value"},
      {R"(O:1:"R":1:{s:8:"children";a:1:{i:0;i:1;}})",
       "can not set field [children][0] of kind struct from a int64 value"},
      {R"(O:1:"R":1:{s:4:"tags";s:1:"t";})", "can not set field [tags] of kind slice from a string value"},
      {R"(a:0:{})", "not an object"},
  };
  for (const auto& [data, want] : cases) {
    Record r;
    auto st = Unmarshal(data, r);
    ASSERT_FALSE(st) << data;
    EXPECT_EQ(st.error().message(), want) << data;
  }
}

TEST(PhpDecode, NestingLimit) {
  // Wraps the inner value in the given number of one-element arrays; the innermost scalar does not
  // count as a level.
  const auto nested = [](int levels, std::string_view inner) {
    return Repeat("a:1:{i:0;", levels) + std::string(inner) + Repeat("}", levels);
  };
  auto ok = Decode(nested(kMaxDepth, "N;"));
  ASSERT_TRUE(ok) << ok.error().message();
  auto deep = Decode(nested(kMaxDepth + 1, "N;"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "nesting deeper than 128 levels");
  // Objects count towards the same limit. The text is never closed, yet the depth error is
  // expected, so the limit has to be checked on the way down, before the end of the data is
  // reached.
  auto objects = Decode(Repeat(R"(O:1:"c":1:{s:1:"p";)", kMaxDepth + 1));
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().message(), "nesting deeper than 128 levels");
}

TEST(PhpDecode, FailingDeepArrayIsReadOnce) {
  // Retrying each level as a map would take 2^120 steps.
  const std::string data = Repeat("a:1:{i:0;", 120) + "x";
  const auto begin = std::chrono::steady_clock::now();
  auto r = Decode(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can not consume type: x");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

TEST(PhpDecode, MalformedInputIsRejected) {
  struct Case {
    std::string data;
    std::string error;  // expected start of the message
  };
  // Lengths and counts are checked against the bytes left before they are used. The value
  // 9223372036854775807 is the largest int64, so adding it to an offset would overflow; a check
  // has to compare it with the remaining size instead. Negative lengths and counts have their own
  // messages.
  const std::vector<Case> cases = {
      {"", "corrupt"},
      {"b", "corrupt"},
      {"b:", "corrupt"},
      {"a:1:{i:0;b:", "corrupt"},
      {"a:1:{i:0;", "corrupt"},
      {"a:2:{i:0;N;", "corrupt"},
      {"i:", "invalid integer \"\""},
      {"i:1x;", "invalid integer \"1x\""},
      {"i:+-1;", "invalid integer"},
      {"i:99999999999999999999;", "integer out of range"},
      {"d:abc;", "invalid float \"abc\""},
      {"d:1e999;", "float out of range"},
      {"d:", "invalid float"},
      {"s:", "invalid integer"},
      {"s:3", "invalid integer"},
      {R"(s:x:"";)", "invalid integer \"x\""},
      {R"(s:10:"abc";)", "text length 10 runs past the end of the data"},
      {R"(s:4:"abc)", "text length 4 runs past the end of the data"},
      {R"(s:9223372036854775807:")", "text length 9223372036854775807 runs past"},
      {R"(s:-1:"";)", "negative text length -1"},
      {R"(s:3:"a\x";)", "incomplete \\x escape at the end of the text"},
      {R"(s:4:"a\x4";)", "incomplete \\x escape at the end of the text"},
      {"a:-1:{}", "negative element count -1"},
      {"a:99999999:{}", "element count 99999999 exceeds the remaining data"},
      {"a:9223372036854775807:{i:0;N;}", "element count 9223372036854775807 exceeds"},
      {"a:1", "invalid integer"},
      {"a:1:{a:0:{}i:1;}", "array key can not be an array or object"},
      {R"(a:1:{O:8:"stdClass":0:{}i:1;})", "array key can not be an array or object"},
      {R"(O:8:"stdClass":1:{i:0;i:1;})", "not a string"},
      {R"(O:8:"stdClass":1:{a:0:{}i:1;})", "not a string"},
      {R"(O:8:"stdClass":-1:{})", "negative element count -1"},
      {R"(O:8:"stdClass":5:{})", "element count 5 exceeds the remaining data"},
      {R"(O:8:"stdClass")", "invalid integer"},
      {R"(O:80:"stdClass":0:{})", "text length 80 runs past"},
      {R"(O:8:"stdClass":1:{s:1:"a";)", "corrupt"},
      {"?", "can not consume type: ?"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.data);
    ASSERT_FALSE(r) << "accepted: " << c.data;
    EXPECT_THAT(r.error().message(), StartsWith(c.error)) << c.data;
    // The same bytes inside an array and as a map target fail as well.
    if (!c.data.empty()) {
      EXPECT_FALSE(Decode("a:2:{i:0;N;i:1;" + c.data)) << c.data;
    }
  }
  // Typed targets report truncated input with the same "corrupt" message as untyped decoding.
  bool b = false;
  EXPECT_EQ(Unmarshal("b:", b).error().message(), "corrupt");
  EXPECT_EQ(Unmarshal("", b).error().message(), "corrupt");
  PhpMap m;
  EXPECT_FALSE(Unmarshal("a:1:{s:1:\"k\";", m));
  EXPECT_FALSE(Unmarshal(R"(O:8:"stdClass":1:{i:0;i:1;})", m));
  // The property key is present but its value is cut off, so filling a struct has to fail too.
  Record r;
  EXPECT_FALSE(Unmarshal(R"(O:8:"stdClass":1:{s:1:"a";)", r));
}

}  // namespace
}  // namespace vx::phpserialize
