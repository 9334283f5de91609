/*
 * Orders the keys of decoded maps and turns keys and values into text. KeyText goes through
 * FromKey to ToText, so a key prints just like a value of the same kind. ToText recurses into the
 * elements of lists and maps and leaves floats to FloatText. The functions keep no state between
 * calls.
 */
#include "pkg/phpserialize/php_value.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <type_traits>

namespace vx::phpserialize {

bool PhpKeyLess::operator()(const PhpKey& a, const PhpKey& b) const {
  // The kind decides first, so the integer 1, the truth value true and the text "1" are three
  // separate keys.
  if (a.index() != b.index()) return a.index() < b.index();
  if (const auto* da = std::get_if<double>(&a)) {
    const double db = std::get<double>(b);
    const bool na = std::isnan(*da);
    const bool nb = std::isnan(db);
    if (na || nb) return na && !nb;  // NaN sorts first, all NaNs equal
    return *da < db;
  }
  return a < b;
}

PhpValue PhpValue::FromKey(const PhpKey& k) {
  return std::visit(
      [](const auto& x) -> PhpValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return PhpValue();
        } else {
          return PhpValue(x);
        }
      },
      k);
}

std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
  int exp = 0;
  if (e != std::string::npos) {
    const char* first = sci.data() + e + 1;
    // from_chars refuses a leading plus, which to_chars writes before an exponent that is not
    // negative.
    if (*first == '+') ++first;
    std::from_chars(first, sci.data() + sci.size(), exp);
  }
  // 1000000 has exponent 6 and stays 1e+06; 123456 has exponent 5 and is printed again in fixed
  // form as 123456.
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string KeyText(const PhpKey& k) { return PhpValue::FromKey(k).ToText(); }

std::string PhpValue::ToText() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FloatText(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const PhpList& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ' ';
        out += l[i].ToText();
      }
      return out + "]";
    }
    std::string operator()(const PhpMap& m) const {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, val] : m) {
        if (!first) out += ' ';
        first = false;
        out += KeyText(k);
        out += ':';
        out += val.ToText();
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v);
}

std::string_view PhpValue::KindName() const {
  // Indexed by the position of the alternative in PhpValue::Storage, so both must keep the same
  // order.
  static constexpr std::string_view kNames[] = {"null", "bool", "int64", "float64", "string", "list", "map"};
  return kNames[v.index()];
}

}  // namespace vx::phpserialize
