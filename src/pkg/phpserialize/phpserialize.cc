/*
 * Decodes serialized text into PhpValue trees by recursive descent over one string_view and a
 * position. The Unmarshal functions start at position 0 and hand over to the consume functions,
 * which read one value and answer with it and the position where the caller goes on. consumeNext
 * picks the reader by the tag byte, and the container readers call it back for their elements,
 * passing their nesting level so that CheckDepth can stop data that is too deep. The first failure
 * ends the whole reading and is handed up through the callers. No state is kept between calls.
 */
#include "pkg/phpserialize/phpserialize.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <system_error>

namespace vx::phpserialize {

namespace {

// Capacity reserved up front for a container; more grows with the data actually
// read, so a large declared count costs nothing until its elements arrive.
constexpr std::size_t kReserveCap = 64;

// The number text from `from` to the first `delim`; empty when there is none.
struct NumberText {
  std::string_view text;
  std::size_t delim = std::string_view::npos;
};

// A missing delimiter gives an empty text, which ParseInt and ParseFloat refuse, so callers return
// before they compute a position from the npos in delim.
NumberText FindNumber(std::string_view data, std::size_t from, char delim) {
  if (from >= data.size()) return {};
  const std::size_t pos = data.find(delim, from);
  if (pos == std::string_view::npos) return {};
  return {data.substr(from, pos - from), pos};
}

// Decimal, optionally signed.
Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view t = text;
  // from_chars takes a minus but no plus, so the plus is removed here. The second check keeps
  // "+-5" from then being read as -5.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return Fail("invalid integer \"{}\"", text);
  }
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail("integer out of range \"{}\"", text);
  // The end pointer must reach the end of the text; otherwise "12x" would pass as 12.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return Fail("invalid integer \"{}\"", text);
  return v;
}

// Follows the same sign rules as ParseInt. from_chars also reads INF and NAN, so those spellings
// give an infinity or a NaN rather than a failure.
Result<double> ParseFloat(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return Fail("invalid float \"{}\"", text);
  }
  double v = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail("float out of range \"{}\"", text);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return Fail("invalid float \"{}\"", text);
  return v;
}

// Gives -1 for a character that is no hex digit; DecodePHPString tests for that before combining
// two digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Moves a scalar into a key of the same kind, null included. Lists and maps have no place in
// PhpKey and give nullopt, which ForEachPair turns into a failure.
std::optional<PhpKey> ToKey(PhpValue&& v) {
  return std::visit(
      [](auto&& x) -> std::optional<PhpKey> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PhpList> || std::is_same_v<T, PhpMap>) {
          return std::nullopt;
        } else {
          return PhpKey(std::forward<decltype(x)>(x));
        }
      },
      std::move(v.v));
}

// The limit itself is still allowed: level 128 passes and level 129 fails.
Status CheckDepth(int depth) {
  if (depth > kMaxDepth) return Fail("nesting deeper than {} levels", kMaxDepth);
  return Ok();
}

struct Header {
  std::size_t count;
  std::size_t elements;  // position of the first element
};

// "N:{" of arrays and objects, from the count's first digit.
Result<Header> ReadCount(std::string_view data, std::size_t start) {
  // For a:1:{i:0;i:5;} start is 2, the count 1 ends at the colon at 3, next is 4 and the first
  // element lies at 5.
  auto n = internal::consumeIntPart(data, start);
  if (!n) return Fail(n.error());
  if (n->value < 0) return Fail("negative element count {}", n->value);
  const std::size_t elements = n->next + 1;  // skip "{"
  // Every element needs at least one byte of its own, so a larger count can
  // never be satisfied.
  const std::size_t remaining = elements < data.size() ? data.size() - elements : 0;
  // The comparison is unsigned, which is sound because negative counts were refused above.
  if (static_cast<std::uint64_t>(n->value) > remaining) {
    return Fail("element count {} exceeds the remaining data", n->value);
  }
  return Header{static_cast<std::size_t>(n->value), elements};
}

Result<Header> ReadArrayHeader(std::string_view data, std::size_t start) {
  if (start >= data.size()) return Fail("corrupt");
  if (data[start] != 'a') return Fail("not an array");
  return ReadCount(data, start + 2);
}

}  // namespace

// Only the first character is lowered, so "UserName" gives "userName" and "ID" gives "iD". A
// declared php key is taken as written, and "-" gives the empty key that makes fillOne skip the
// field.
std::string FieldKey(std::string_view name, std::string_view php) {
  if (php == "-") return "";
  if (!php.empty()) return std::string(php);
  std::string key(name);
  if (!key.empty()) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  return key;
}

Result<std::string> DecodePHPString(std::string_view raw) {
  std::string out;
  // An escape never yields more bytes than it takes up, so the raw size is enough for the whole
  // result.
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    // A lone backslash at the very end has nothing to escape and is copied like an ordinary
    // character.
    if (c != '\\' || i + 1 >= raw.size()) {
      out += c;
      ++i;
      continue;
    }
    switch (raw[i + 1]) {
      case '\'':
        out += '\'';
        i += 2;
        break;
      case 'n':
        out += '\n';
        i += 2;
        break;
      case 'x': {
        if (i + 3 >= raw.size()) return Fail("incomplete \\x escape at the end of the text");
        const int hi = HexDigit(raw[i + 2]);
        const int lo = HexDigit(raw[i + 3]);
        // \x41 gives 4 * 16 + 1 = 65, the letter A. If either character is no hex digit the result
        // is a zero byte, and all four characters are still consumed.
        out += (hi < 0 || lo < 0) ? '\0' : static_cast<char>(hi * 16 + lo);
        i += 4;
        break;
      }
      default:
        // Only the backslash is consumed; the character after it goes through the loop on its own
        // turn.
        out += '\\';
        ++i;
        break;
    }
  }
  return out;
}

Result<PhpStringMap> MapToStringIndexedMap(const PhpMap& m) {
  PhpStringMap out;
  for (const auto& [k, v] : m) {
    const auto* s = std::get_if<std::string>(&k);
    // One key of another kind fails the whole conversion, even an integer that could be written as
    // text.
    if (!s) return Fail("invalid key while converting PHP object to JSON: [{}]", KeyText(k));
    out.emplace(*s, v);
  }
  return out;
}

// The bytes are those of the text after unescaping, so there can be fewer of them than the
// declared length.
Result<PhpBytes> UnmarshalBytes(std::string_view data) {
  auto r = internal::consumeString(data, 0);
  if (!r) return Fail(r.error());
  return PhpBytes(r->value.begin(), r->value.end());
}

// The number is read as signed and then reinterpreted: i:-1; gives 18446744073709551615, while
// digits above the signed 64-bit maximum fail as out of range.
Result<std::uint64_t> UnmarshalUint(std::string_view data) {
  auto r = internal::consumeInt(data, 0);
  if (!r) return Fail(r.error());
  return static_cast<std::uint64_t>(r->value);
}

Result<PhpMap> UnmarshalAssociativeArray(std::string_view data) {
  // Anything but an object goes to the array reader, which reports empty data and wrong tags
  // itself.
  if (!data.empty() && data[0] == 'O') {
    auto r = internal::consumeObjectAsMap(data, 0);
    if (!r) return Fail(r.error());
    return std::move(r->value);
  }
  auto r = internal::consumeAssociativeArray(data, 0);
  if (!r) return Fail(r.error());
  return std::move(r->value);
}

namespace internal {

Result<Step<std::int64_t>> consumeInt(std::string_view data, std::size_t start) {
  if (start >= data.size()) return Fail("corrupt");
  if (data[start] != 'i') return Fail("not an integer");
  const NumberText n = FindNumber(data, start + 2, ';');
  auto v = ParseInt(n.text);
  if (!v) return Fail(v.error());
  return Step<std::int64_t>{*v, n.delim + 1};
}

Result<Step<double>> consumeFloat(std::string_view data, std::size_t start) {
  if (start >= data.size()) return Fail("corrupt");
  if (data[start] != 'd') return Fail("not a float");
  const NumberText n = FindNumber(data, start + 2, ';');
  auto v = ParseFloat(n.text);
  if (!v) return Fail(v.error());
  return Step<double>{*v, n.delim + 1};
}

Result<Step<bool>> consumeBool(std::string_view data, std::size_t start) {
  if (start >= data.size()) return Fail("corrupt");
  if (data[start] != 'b') return Fail("not a boolean");
  if (start + 2 >= data.size()) return Fail("corrupt");
  // Only the character 1 means true. The value sits two bytes after the tag, and four bytes cover
  // the whole of "b:1;".
  return Step<bool>{data[start + 2] == '1', start + 4};
}

// Expects start at the number itself, not at a tag, because lengths and counts have none.
Result<Step<std::int64_t>> consumeIntPart(std::string_view data, std::size_t start) {
  const NumberText n = FindNumber(data, start, ':');
  auto v = ParseInt(n.text);
  if (!v) return Fail(v.error());
  return Step<std::int64_t>{*v, n.delim + 1};
}

Result<Step<std::string>> consumeStringRealPart(std::string_view data, std::size_t start) {
  auto len = consumeIntPart(data, start);
  if (!len) return Fail(len.error());
  if (len->value < 0) return Fail("negative text length {}", len->value);
  const std::size_t body = len->next + 1;  // skip the opening quote
  const std::size_t remaining = body < data.size() ? data.size() - body : 0;
  // After this check a body position beyond the data can only go with length 0, since remaining is
  // then 0.
  if (static_cast<std::uint64_t>(len->value) > remaining) {
    return Fail("text length {} runs past the end of the data", len->value);
  }
  const auto n = static_cast<std::size_t>(len->value);
  // substr throws when its start lies past the end, so a zero length must not reach it. The length
  // counts raw bytes, before unescaping.
  auto text = DecodePHPString(n == 0 ? std::string_view() : data.substr(body, n));
  if (!text) return Fail(text.error());
  // Past the closing quote and the byte after it.
  return Step<std::string>{std::move(*text), body + n + 2};
}

Result<Step<std::string>> consumeString(std::string_view data, std::size_t start) {
  if (start >= data.size()) return Fail("corrupt");
  if (data[start] != 's') return Fail("not a string");
  return consumeStringRealPart(data, start + 2);
}

// Does not look at the tag, so callers must have seen the 'O' first. The class name is read only
// to get past it and is not part of the result.
Result<Step<PhpMap>> consumeObjectAsMap(std::string_view data, std::size_t start, int depth) {
  if (auto st = CheckDepth(depth); !st) return Fail(st.error());
  auto cls = consumeStringRealPart(data, start + 2);
  if (!cls) return Fail(cls.error());
  auto hdr = ReadCount(data, cls->next);
  if (!hdr) return Fail(hdr.error());
  PhpMap out;
  std::size_t pos = hdr->elements;
  for (std::size_t i = 0; i < hdr->count; ++i) {
    auto name = consumeString(data, pos);
    if (!name) return Fail(name.error());
    // The object's own level is passed on; consumeNext adds one when the property is itself a
    // container.
    auto val = consumeNext(data, name->next, depth);
    if (!val) return Fail(val.error());
    pos = val->next;
    // A property name that occurs twice keeps its last value.
    out.insert_or_assign(PhpKey(std::move(name->value)), std::move(val->value));
  }
  return Step<PhpMap>{std::move(out), pos + 1};
}

Result<Step<PhpValue>> consumeNext(std::string_view data, std::size_t start, int depth) {
  if (start >= data.size()) return Fail("corrupt");
  // Lifts a typed step into a PhpValue step at the same position, or passes the failure on. The
  // array reader already answers with a PhpValue and needs no wrapping.
  const auto wrap = [](auto r) -> Result<Step<PhpValue>> {
    if (!r) return Fail(r.error());
    return Step<PhpValue>{PhpValue(std::move(r->value)), r->next};
  };
  switch (data[start]) {
    // Null has no payload, so the two bytes "N;" are all there is to skip.
    case 'N': return Step<PhpValue>{PhpValue(), start + 2};
    case 'O': return wrap(consumeObjectAsMap(data, start, depth + 1));
    case 'a': return consumeIndexedOrAssociativeArray(data, start, depth + 1);
    case 'b': return wrap(consumeBool(data, start));
    case 'd': return wrap(consumeFloat(data, start));
    case 'i': return wrap(consumeInt(data, start));
    case 's': return wrap(consumeString(data, start));
    default: return Fail("can not consume type: {}", data.substr(start));
  }
}

// One pass over the pairs, then a list when the keys were 0, 1, 2, ... in
// order, else a map. Reading as a list and, on failure, again as a map gives
// the same result, but rereads nested arrays once per level: exponential time.
// Reads the header's key/value pairs in order, handing each to `take(index,
// key, value)`; answers where the last one ends.
template <class Take>
Result<std::size_t> ForEachPair(std::string_view data, const Header& hdr, int depth, Take take) {
  std::size_t pos = hdr.elements;
  for (std::size_t i = 0; i < hdr.count; ++i) {
    auto key = consumeNext(data, pos, depth);
    if (!key) return Fail(key.error());
    // A container used as a key is read in full before it is refused here.
    auto k = ToKey(std::move(key->value));
    if (!k) return Fail("array key can not be an array or object");
    auto val = consumeNext(data, key->next, depth);
    if (!val) return Fail(val.error());
    pos = val->next;
    take(i, std::move(*k), std::move(val->value));
  }
  return pos;
}

Result<Step<PhpValue>> consumeIndexedOrAssociativeArray(std::string_view data, std::size_t start, int depth) {
  if (auto st = CheckDepth(depth); !st) return Fail(st.error());
  auto hdr = ReadArrayHeader(data, start);
  if (!hdr) return Fail(hdr.error());
  // The pairs are held back in reading order because only the last key settles whether this is a
  // list or a map.
  std::vector<std::pair<PhpKey, PhpValue>> pairs;
  pairs.reserve(std::min(hdr->count, kReserveCap));
  bool is_list = true;
  auto end = ForEachPair(data, *hdr, depth, [&](std::size_t i, PhpKey k, PhpValue v) {
    if (is_list) {
      const auto* idx = std::get_if<std::int64_t>(&k);
      // Once false it stays false. A negative key becomes a huge unsigned number and can not match
      // i. Keys 0, 1 give a list, keys 1, 0 a map, and an array without elements counts as a list.
      is_list = idx && static_cast<std::uint64_t>(*idx) == i;
    }
    pairs.emplace_back(std::move(k), std::move(v));
  });
  if (!end) return Fail(end.error());
  const std::size_t pos = *end;
  if (is_list) {
    PhpList list;
    list.reserve(pairs.size());
    for (auto& p : pairs) list.push_back(std::move(p.second));
    return Step<PhpValue>{PhpValue(std::move(list)), pos + 1};
  }
  PhpMap map;
  // Inserting in reading order lets the last of several equal keys win.
  for (auto& p : pairs) map.insert_or_assign(std::move(p.first), std::move(p.second));
  return Step<PhpValue>{PhpValue(std::move(map)), pos + 1};
}

// Gives a map even for keys 0, 1, 2. This holds for the outer array only: nested ones go through
// consumeNext and may still become lists.
Result<Step<PhpMap>> consumeAssociativeArray(std::string_view data, std::size_t start, int depth) {
  if (auto st = CheckDepth(depth); !st) return Fail(st.error());
  auto hdr = ReadArrayHeader(data, start);
  if (!hdr) return Fail(hdr.error());
  PhpMap out;
  auto end = ForEachPair(data, *hdr, depth,
                         [&](std::size_t, PhpKey k, PhpValue v) { out.insert_or_assign(std::move(k), std::move(v)); });
  if (!end) return Fail(end.error());
  return Step<PhpMap>{std::move(out), *end + 1};
}

// The strict counterpart for list targets: a key that is not an integer fails in consumeInt, and a
// gap, repeat or wrong order fails at the index check.
Result<Step<PhpList>> consumeIndexedArray(std::string_view data, std::size_t start, int depth) {
  if (auto st = CheckDepth(depth); !st) return Fail(st.error());
  auto hdr = ReadArrayHeader(data, start);
  if (!hdr) return Fail(hdr.error());
  PhpList out;
  out.reserve(std::min(hdr->count, kReserveCap));
  std::size_t pos = hdr->elements;
  for (std::size_t i = 0; i < hdr->count; ++i) {
    auto key = consumeInt(data, pos);
    if (!key) return Fail(key.error());
    if (static_cast<std::uint64_t>(key->value) != i) return Fail("cannot decode map as slice");
    auto val = consumeNext(data, key->next, depth);
    if (!val) return Fail(val.error());
    pos = val->next;
    out.push_back(std::move(val->value));
  }
  // pos is at the closing brace, also when there were no elements, and one more byte steps over
  // it.
  return Step<PhpList>{std::move(out), pos + 1};
}

}  // namespace internal

}  // namespace vx::phpserialize
