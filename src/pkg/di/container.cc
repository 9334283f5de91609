/*
 * Keeps the named entries in one map behind one mutex and reports clashes, misses and type
 * mismatches as errors. Removed entries are moved out under the lock and destroyed after it is
 * released.
 */
#include "pkg/di/container.h"

#include "pkg/util/stacktrace.h"

namespace vx {
namespace {
constexpr std::string_view kTextTypeName = "std::string";
}  // namespace

Status Container::Insert(const std::string& name, Entry entry) {
  MutexLock lock(mu_);
  // The first registration wins: try_emplace leaves an existing entry untouched, so replacing one
  // means removing it first.
  if (!entries_.try_emplace(name, std::move(entry)).second) {
    return Fail("dependency already registered with name {}", name);
  }
  return Ok();
}

Status Container::RemoveDependency(const std::string& name) {
  decltype(entries_)::node_type removed;  // released after the lock, as in Clear()
  {
    MutexLock lock(mu_);
    removed = entries_.extract(name);
  }
  if (removed.empty()) return Fail("there is no dependency with the name {}", name);
  return Ok();
}

void Container::Clear() {
  std::map<std::string, Entry> old;
  {
    MutexLock lock(mu_);
    old.swap(entries_);
  }
  // `old` is released outside the lock: an object's destructor may use the
  // container itself.
}

Result<std::string> Container::ResolveText(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    return Fail(Error(fmt::format("could not find dependency with name {}", name), Error::Kind::NotFound));
  }
  // The text is copied while the lock is held, so the result outlives a later removal of the
  // entry.
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  return Fail("could not cast dependency with name {} to {}, expected {}", name, kTextTypeName,
              StoredTypeName(it->second));
}

std::string Container::TypeName(const std::type_info& t) { return Demangle(t.name()); }

std::string Container::StoredTypeName(const Entry& e) {
  if (const auto* obj = std::get_if<Object>(&e)) return Demangle(obj->type.name());
  return std::string(kTextTypeName);
}

Container& GlobalContainer() {
  // Built on the first call; the language guarantees a single initialisation even when threads
  // race for it.
  static Container container;
  return container;
}

}  // namespace vx
