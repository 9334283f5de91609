/*
 * Turns JSON into Value trees and renders a Value as text in the style of Go's %v. FromJson and
 * ToText both recurse through lists and maps, so stack depth follows the nesting. JSON numbers
 * become doubles and print through FormatDouble: the JSON integer 1000000 reads 1e+06, while an
 * int64_t of that value reads 1000000.
 */
#include "pkg/modules/value.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/modules/module.h"

namespace vx {

Value Value::FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Command messages carry numbers the way JSON does: as doubles only.
      return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      ValueList list;
      list.reserve(j.size());
      for (const auto& e : j) list.push_back(FromJson(e));
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      ValueMap map;
      for (const auto& [k, e] : j.items()) map.emplace(k, FromJson(e));
      return Value(std::move(map));
    }
    // JSON null ends here.
    default: return Value();
  }
}

namespace {

// A double as Go prints it with %v: the shortest digits that read back to the
// same number, in exponent form (at least two exponent digits) when the
// decimal exponent is below -4 or at least 6, as strconv's 'g' with precision -1.
std::string FormatDouble(double d) {
  // NaN and the infinities have no digits and exponent to take apart, so they leave first.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Negative zero also equals 0, so its sign is read with signbit.
  if (d == 0) return std::signbit(d) ? "-0" : "0";

  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back exactly, such as
  // 1.25e+01 for 12.5.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus sign but not a plus.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const int nd = static_cast<int>(digits.size());
  // 1234567 has exponent 6 and becomes 1.234567e+06; 123456 has 5 and stays plain.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out.push_back('0');
    out += std::to_string(ae);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  // Three layouts: 0.00012 has digits 12 and dp -3, so three zeros follow the point; 1500 has
  // digits 15 and dp 4, so two zeros are appended; 12.5 has digits 125 and dp 2, so the point goes
  // after 12.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

}  // namespace

std::string Value::ToText() const {
  struct Printer {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatDouble(d); }
    // Strings are not quoted, so a list of "a b" and a list of "a" and "b" both print as [a b].
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const ValueList& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += l[i].ToText();
      }
      return out + "]";
    }
    std::string operator()(const ValueMap& m) const {
      // std::map keeps keys in byte order, the order Go prints map keys in.
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : m) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        out += e.ToText();
      }
      return out + "]";
    }
    std::string operator()(const ModuleRef& m) const { return m ? m->GetModuleWorkerState().GetName() : "<nil>"; }
  };
  return std::visit(Printer{}, v);
}

}  // namespace vx
