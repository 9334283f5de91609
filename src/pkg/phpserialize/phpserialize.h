#pragma once
// Decoder for the PHP serialization format (the text PHP's serialize writes),
// as the older central API endpoints return it. Pure: bytes in, values out.
//
// Records: a struct becomes a decoding target by declaring its fields:
//
//   struct Info {
//     std::int64_t Id = 0;
//     std::string Name;
//     static constexpr auto PhpFields() {
//       return std::make_tuple(PhpField("Id", &Info::Id),              // key "id"
//                              PhpField("Name", &Info::Name, "title"),  // key "title"
//                              PhpField("Skip", &Info::Name, "-"));     // never filled
//     }
//   };
//
// Limits on hostile input: containers nest at most kMaxDepth levels, and a
// declared count or length larger than the bytes left is refused before any
// allocation.

#include <array>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/phpserialize/php_value.h"
#include "pkg/util/error.h"

namespace vx::phpserialize {

// Deepest nesting of arrays and objects that is decoded; deeper data is refused
// so that recursion can not exhaust the stack.
inline constexpr int kMaxDepth = 128;

// One declared field of a record: its own name, the member and the optional
// "php" key.
template <class R, class M>
struct FieldDesc {
  std::string_view name;
  M R::* member;
  std::string_view php;
};

template <class R, class M>
constexpr FieldDesc<R, M> PhpField(std::string_view name, M R::* member, std::string_view php = {}) {
  return FieldDesc<R, M>{name, member, php};
}

template <class T>
concept PhpRecord = requires { T::PhpFields(); };

// The key a field is looked up under; empty when the field is never filled.
[[nodiscard]] std::string FieldKey(std::string_view name, std::string_view php);

// Unescapes the raw bytes of a text: \' and \n and \xHH; any other backslash
// stays. Fails on an \x escape cut off by the end of the text.
[[nodiscard]] Result<std::string> DecodePHPString(std::string_view raw);

// Copies a map whose keys are all texts; fails on the first key that is not.
// Only the top level is converted.
[[nodiscard]] Result<PhpStringMap> MapToStringIndexedMap(const PhpMap& m);

[[nodiscard]] Result<PhpBytes> UnmarshalBytes(std::string_view data);
[[nodiscard]] Result<std::uint64_t> UnmarshalUint(std::string_view data);
// An object (as a property map) or an array (always as a map).
[[nodiscard]] Result<PhpMap> UnmarshalAssociativeArray(std::string_view data);

namespace internal {

// A reading step's value and the position just after it (which may lie past
// the end of the data: separators are skipped by position, not verified).
template <class T>
struct Step {
  T value;
  std::size_t next;
};

// `depth` is the nesting level of the container being read (1 at the top);
// for consumeNext, the level of the container that holds the value.
[[nodiscard]] Result<Step<std::int64_t>> consumeInt(std::string_view data, std::size_t start);
[[nodiscard]] Result<Step<double>> consumeFloat(std::string_view data, std::size_t start);
[[nodiscard]] Result<Step<bool>> consumeBool(std::string_view data, std::size_t start);
[[nodiscard]] Result<Step<std::string>> consumeString(std::string_view data, std::size_t start);
// Decimal number up to the next ':'; next is just after that ':'.
[[nodiscard]] Result<Step<std::int64_t>> consumeIntPart(std::string_view data, std::size_t start);
// Length, ':', quote, body: start is at the length.
[[nodiscard]] Result<Step<std::string>> consumeStringRealPart(std::string_view data, std::size_t start);
[[nodiscard]] Result<Step<PhpMap>> consumeObjectAsMap(std::string_view data, std::size_t start, int depth = 1);
[[nodiscard]] Result<Step<PhpValue>> consumeNext(std::string_view data, std::size_t start, int depth = 0);
[[nodiscard]] Result<Step<PhpValue>> consumeIndexedOrAssociativeArray(std::string_view data, std::size_t start,
                                                                      int depth = 1);
[[nodiscard]] Result<Step<PhpMap>> consumeAssociativeArray(std::string_view data, std::size_t start, int depth = 1);
[[nodiscard]] Result<Step<PhpList>> consumeIndexedArray(std::string_view data, std::size_t start, int depth = 1);

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class E, std::size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {};
template <class T>
struct IsStdFunction : std::false_type {};
template <class S>
struct IsStdFunction<std::function<S>> : std::true_type {};
template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
};

// The name of a target's kind, for "can not unmarshal type: ".
template <class T>
constexpr std::string_view KindName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view kSigned[] = {"int8", "int16", "int32", "int64"};
    constexpr std::string_view kUnsigned[] = {"uint8", "uint16", "uint32", "uint64"};
    constexpr std::size_t i = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return std::is_signed_v<T> ? kSigned[i] : kUnsigned[i];
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float128";
  } else if constexpr (std::is_function_v<T> || std::is_member_function_pointer_v<T> || IsStdFunction<T>::value ||
                       (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>)) {
    return "func";
  } else if constexpr (std::is_pointer_v<T> || std::is_member_object_pointer_v<T> ||
                       std::is_same_v<T, std::nullptr_t>) {
    return "ptr";
  } else if constexpr (std::is_array_v<T> || IsStdArray<T>::value) {
    return "array";
  } else if constexpr (std::is_same_v<T, std::complex<float>>) {
    return "complex64";
  } else if constexpr (std::is_same_v<T, std::complex<double>>) {
    return "complex128";
  } else if constexpr (std::is_enum_v<T>) {
    return "enum";
  } else if constexpr (std::is_same_v<T, PhpValue>) {
    return "interface";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "slice";
  } else if constexpr (MapLike<T>) {
    return "map";
  } else {
    return "struct";
  }
}

template <class F>
[[nodiscard]] Status setField(F& field, const PhpValue& v, std::string_view key);

template <PhpRecord R>
[[nodiscard]] Status fillStruct(const PhpMap& m, R& rec);

template <class R, class M>
[[nodiscard]] Status fillOne(const PhpMap& m, R& rec, const FieldDesc<R, M>& f) {
  if constexpr (std::is_const_v<M>) {
    return Ok();  // not writable
  } else {
    const std::string key = FieldKey(f.name, f.php);
    if (key.empty()) return Ok();
    const auto it = m.find(PhpKey{key});
    if (it == m.end()) return Ok();
    return setField(rec.*(f.member), it->second, key);
  }
}

template <PhpRecord R>
Status fillStruct(const PhpMap& m, R& rec) {
  Status st;
  std::apply([&](const auto&... f) { ((st = st ? fillOne(m, rec, f) : st), ...); }, R::PhpFields());
  return st;
}

// Float to the field's width; finite values beyond a float's range become
// infinities instead of undefined conversions.
template <class F>
F CutFloat(double d) {
  if constexpr (std::is_same_v<F, float>) {
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return d > 0 ? HUGE_VALF : -HUGE_VALF;
  }
  return static_cast<F>(d);
}

template <class F>
F CutInt(std::int64_t i) {
  if constexpr (std::is_signed_v<F>) {
    return static_cast<F>(i);
  } else {
    return static_cast<F>(static_cast<std::uint64_t>(i));
  }
}

template <class F>
Status setField(F& field, const PhpValue& v, std::string_view key) {
  const auto mismatch = [&] {
    return Fail("can not set field [{}] of kind {} from a {} value", key, KindName<F>(), v.KindName());
  };
  if constexpr (std::is_same_v<F, bool>) {
    if (const auto* b = v.As<bool>()) {
      field = *b;
      return Ok();
    }
    return mismatch();
  } else if constexpr (std::is_integral_v<F>) {
    // Unsigned fields take the integer as unsigned: the data has no other
    // unsigned form.
    if (const auto* i = v.As<std::int64_t>()) {
      field = CutInt<F>(*i);
      return Ok();
    }
    return mismatch();
  } else if constexpr (std::is_same_v<F, float> || std::is_same_v<F, double>) {
    if (const auto* d = v.As<double>()) {
      field = CutFloat<F>(*d);
      return Ok();
    }
    return mismatch();
  } else if constexpr (std::is_same_v<F, std::string>) {
    if (const auto* s = v.As<std::string>()) {
      field = *s;
      return Ok();
    }
    return mismatch();
  } else if constexpr (std::is_same_v<F, PhpValue>) {
    field = v;
    return Ok();
  } else if constexpr (std::is_same_v<F, PhpMap>) {
    if (const auto* m = v.As<PhpMap>()) {
      field = *m;
      return Ok();
    }
    return mismatch();
  } else if constexpr (PhpRecord<F>) {
    if (const auto* m = v.As<PhpMap>()) return fillStruct(*m, field);
    return mismatch();
  } else if constexpr (IsVector<F>::value) {
    using E = typename F::value_type;
    const auto* l = v.As<PhpList>();
    if (!l) return mismatch();
    F out;
    out.reserve(l->size());
    for (std::size_t i = 0; i < l->size(); ++i) {
      E e{};
      if (auto st = setField(e, (*l)[i], fmt::format("{}][{}", key, i)); !st) return st;
      out.push_back(std::move(e));
    }
    field = std::move(out);
    return Ok();
  } else {
    return mismatch();
  }
}

// Object into a record.
template <PhpRecord R>
[[nodiscard]] Result<std::size_t> consumeObject(std::string_view data, std::size_t start, R& rec) {
  if (start >= data.size()) return Fail("corrupt");
  if (data[start] != 'O') return Fail("not an object");
  auto obj = consumeObjectAsMap(data, start);
  if (!obj) return Fail(obj.error());
  if (auto st = fillStruct(obj->value, rec); !st) return Fail(st.error());
  return obj->next;
}

}  // namespace internal

// Decodes the first value of `data` into `target` by the target's kind; data
// after that value is ignored. On failure the target may hold a partial result.
template <class T>
[[nodiscard]] Status Unmarshal(std::string_view data, T& target) {
  using namespace internal;
  if constexpr (std::is_same_v<T, bool>) {
    auto r = consumeBool(data, 0);
    if (!r) return Fail(r.error());
    target = r->value;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto r = consumeInt(data, 0);
    if (!r) return Fail(r.error());
    target = CutInt<T>(r->value);
  } else if constexpr (std::is_integral_v<T>) {
    auto r = UnmarshalUint(data);
    if (!r) return Fail(r.error());
    target = static_cast<T>(*r);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    auto r = consumeFloat(data, 0);
    if (!r) return Fail(r.error());
    target = CutFloat<T>(r->value);
  } else if constexpr (std::is_same_v<T, PhpMap>) {
    auto r = UnmarshalAssociativeArray(data);
    if (!r) return Fail(r.error());
    target = std::move(*r);
  } else if constexpr (std::is_same_v<T, PhpBytes>) {
    auto r = UnmarshalBytes(data);
    if (!r) return Fail(r.error());
    target = std::move(*r);
  } else if constexpr (std::is_same_v<T, PhpList>) {
    auto r = consumeIndexedArray(data, 0);
    if (!r) return Fail(r.error());
    target = std::move(r->value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto r = consumeString(data, 0);
    if (!r) return Fail(r.error());
    target = std::move(r->value);
  } else if constexpr (PhpRecord<T>) {
    auto r = consumeObject(data, 0, target);
    if (!r) return Fail(r.error());
  } else {
    return Fail("can not unmarshal type: {}", KindName<T>());
  }
  return Ok();
}

}  // namespace vx::phpserialize
