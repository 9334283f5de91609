#pragma once
// Name-to-object registry for shared services. Each entry keeps its type: an
// object (a std::shared_ptr of any type, matched by exact type on lookup) or a
// text. Names are compared exactly. Every operation holds the lock for its
// whole duration and nothing else; the container creates and stops nothing.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>

#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx {

class Container {
 public:
  Container() = default;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  template <class T>
  [[nodiscard]] Status RegisterDependency(const std::string& name, std::shared_ptr<T> object) {
    static_assert(!std::is_same_v<std::remove_cv_t<T>, std::string>, "register text as a plain std::string");
    return Insert(name, Object{std::shared_ptr<const void>(std::move(object)), typeid(T)});
  }
  [[nodiscard]] Status RegisterDependency(const std::string& name, std::string text) {
    return Insert(name, std::move(text));
  }

  [[nodiscard]] Status RemoveDependency(const std::string& name);
  // Empties the registry in one step.
  void Clear();

  // The object registered under `name` if it was registered as exactly T.
  template <class T>
  [[nodiscard]] Result<std::shared_ptr<T>> ResolveDependency(const std::string& name) const {
    static_assert(!std::is_same_v<std::remove_cv_t<T>, std::string>, "look text up with ResolveText");
    MutexLock lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      return Fail(Error(fmt::format("could not find dependency with name {}", name), Error::Kind::NotFound));
    }
    const auto* obj = std::get_if<Object>(&it->second);
    if (obj == nullptr || obj->type != std::type_index(typeid(T))) {
      return Fail("could not cast dependency with name {} to {}, expected {}", name, TypeName(typeid(T)),
                  StoredTypeName(it->second));
    }
    return std::const_pointer_cast<T>(std::static_pointer_cast<const T>(obj->ptr));
  }
  // The text registered under `name`.
  [[nodiscard]] Result<std::string> ResolveText(const std::string& name) const;

 private:
  struct Object {
    std::shared_ptr<const void> ptr;
    std::type_index type;
  };
  using Entry = std::variant<Object, std::string>;

  [[nodiscard]] Status Insert(const std::string& name, Entry entry);
  [[nodiscard]] static std::string TypeName(const std::type_info& t);
  [[nodiscard]] static std::string StoredTypeName(const Entry& e);

  mutable Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

// The daemon's one process-wide container.
Container& GlobalContainer();

}  // namespace vx
