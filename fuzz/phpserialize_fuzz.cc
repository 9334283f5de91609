// Feeds arbitrary bytes to every entry point of the PHP serialization decoder.
// Any failure must come back as an error: crashes, sanitizer reports, timeouts
// and memory blow-ups are findings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/phpserialize/phpserialize.h"

namespace {

using namespace vx::phpserialize;

struct Inner {
  std::int64_t B = 0;
  std::vector<std::int8_t> Small;
  static constexpr auto PhpFields() {
    return std::make_tuple(PhpField("B", &Inner::B), PhpField("Small", &Inner::Small));
  }
};

struct Outer {
  std::int64_t A = 0;
  std::int16_t Narrow = 0;
  std::uint32_t Count = 0;
  float Ratio = 0;
  double Score = 0;
  bool Ok = false;
  std::string Name;
  PhpValue Any;
  PhpMap Props;
  PhpList Items;
  Inner Child;
  std::vector<Inner> Children;
  std::vector<std::string> Tags;
  std::vector<double> Weights;
  static constexpr auto PhpFields() {
    return std::make_tuple(
        PhpField("A", &Outer::A), PhpField("Narrow", &Outer::Narrow), PhpField("Count", &Outer::Count),
        PhpField("Ratio", &Outer::Ratio), PhpField("Score", &Outer::Score), PhpField("Ok", &Outer::Ok),
        PhpField("Name", &Outer::Name, "name"), PhpField("Any", &Outer::Any), PhpField("Props", &Outer::Props),
        PhpField("Items", &Outer::Items), PhpField("Child", &Outer::Child), PhpField("Children", &Outer::Children),
        PhpField("Tags", &Outer::Tags), PhpField("Weights", &Outer::Weights));
  }
};

// An array read as "list or map" must equal the list reading when that
// succeeds, else the map reading (the combined reading takes one pass).
void CheckArrayReadings(std::string_view data) {
  if (data.empty() || data[0] != 'a') return;
  auto any = internal::consumeNext(data, 0);
  auto as_list = internal::consumeIndexedArray(data, 0);
  auto as_map = internal::consumeAssociativeArray(data, 0);
  const auto same = [&](const auto& other) {
    // Text forms, so that NaNs compare equal.
    return any && any->next == other->next && any->value.ToText() == PhpValue(other->value).ToText() &&
           any->value.KindName() == PhpValue(other->value).KindName();
  };
  if (as_list ? !same(as_list) : as_map ? !same(as_map) : bool(any)) std::abort();
}

template <class T>
void Try(std::string_view data) {
  T target{};
  (void)Unmarshal(data, target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);

  if (auto v = internal::consumeNext(data, 0)) (void)v->value.ToText();
  CheckArrayReadings(data);

  PhpMap m;
  if (Unmarshal(data, m)) {
    (void)PhpValue(m).ToText();
    (void)MapToStringIndexedMap(m);
  }
  Try<PhpList>(data);
  Try<Outer>(data);
  Try<std::string>(data);
  Try<PhpBytes>(data);
  Try<bool>(data);
  Try<std::int8_t>(data);
  Try<std::int64_t>(data);
  Try<std::uint16_t>(data);
  Try<float>(data);
  Try<double>(data);
  (void)DecodePHPString(data);
  return 0;
}
