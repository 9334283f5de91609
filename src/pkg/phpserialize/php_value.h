#pragma once
// Dynamic values read from PHP-serialized data: null, truth value, 64-bit
// integer, 64-bit float, text, list and map. Map keys are scalars only.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vx::phpserialize {

struct PhpValue;

// A map key as the data may hold it: null, truth value, integer, float or text.
using PhpKey = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

// Orders keys by kind, then by value. All NaNs count as one key so that the
// ordering stays strict and weak (map invariants hold for any input).
struct PhpKeyLess {
  [[nodiscard]] bool operator()(const PhpKey& a, const PhpKey& b) const;
};

using PhpList = std::vector<PhpValue>;
using PhpMap = std::map<PhpKey, PhpValue, PhpKeyLess>;
using PhpStringMap = std::map<std::string, PhpValue>;
using PhpBytes = std::vector<std::uint8_t>;

struct PhpValue {
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, PhpList, PhpMap>;
  Storage v;

  PhpValue() = default;
  PhpValue(std::nullptr_t) {}
  PhpValue(bool b) : v(b) {}
  PhpValue(std::int64_t i) : v(i) {}
  PhpValue(int i) : v(std::int64_t{i}) {}
  PhpValue(double d) : v(d) {}
  PhpValue(std::string s) : v(std::move(s)) {}
  PhpValue(const char* s) : v(std::string(s)) {}
  PhpValue(PhpList l) : v(std::move(l)) {}
  PhpValue(PhpMap m) : v(std::move(m)) {}

  // A key as a value of the same kind.
  [[nodiscard]] static PhpValue FromKey(const PhpKey& k);

  template <class T>
  [[nodiscard]] bool Is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  [[nodiscard]] const T* As() const {
    return std::get_if<T>(&v);
  }
  [[nodiscard]] bool IsNull() const { return Is<std::monostate>(); }

  // Plain text form: <nil>, true, 7, 1.5, text, [a b], map[k:v].
  [[nodiscard]] std::string ToText() const;
  // "null", "bool", "int64", "float64", "string", "list" or "map".
  [[nodiscard]] std::string_view KindName() const;

  friend bool operator==(const PhpValue& a, const PhpValue& b) { return a.v == b.v; }
};

// The plain text form of a key (as PhpValue::ToText prints it).
[[nodiscard]] std::string KeyText(const PhpKey& k);
// Shortest float text, exponent form outside 1e-4 <= |f| < 1e6: 1.5, 1e+06, NaN, +Inf.
[[nodiscard]] std::string FloatText(double f);

}  // namespace vx::phpserialize
