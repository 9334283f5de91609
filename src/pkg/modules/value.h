#pragma once
// Dynamically typed command arguments: null, bool, int64, double, text, list,
// map or a module reference. Values decoded from JSON never hold int64: every
// JSON number becomes a double.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vx {

class ModuleWorkerInterface;
struct Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;
using ModuleRef = std::shared_ptr<ModuleWorkerInterface>;

struct Value {
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, ValueList, ValueMap, ModuleRef>;
  Storage v;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(int64_t i) : v(i) {}
  Value(int i) : v(int64_t{i}) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(ValueList l) : v(std::move(l)) {}
  Value(ValueMap m) : v(std::move(m)) {}
  Value(ModuleRef m) : v(std::move(m)) {}

  template <class T>
  [[nodiscard]] bool Is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  [[nodiscard]] const T* As() const {
    return std::get_if<T>(&v);
  }
  [[nodiscard]] bool IsNull() const { return Is<std::monostate>(); }

  // JSON numbers become doubles; objects become maps.
  static Value FromJson(const nlohmann::json& j);
  // Go's %v text form: <nil>, true, 1, 1.5, text, [a b], map[k:v].
  [[nodiscard]] std::string ToText() const;
};

}  // namespace vx
