#pragma once
// What a configuration file may hold, its keys and their types, described once
// next to the reader of the file and checked the same way by the daemon at
// start and by -check-config: an unknown key is named with the nearest known
// one, a value of the wrong type with its key path. The checks only report;
// what a reader does with an unknown key or a wrong type is the reader's.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/util/thread_annotations.h"

namespace vx {

enum class ValueKind {
  Text,        // a JSON string
  Bool,        // true or false
  Switch,      // the number 0 or 1 (1 is on); the text "0" or "1" reads the same and is only warned about
  Integer,     // a whole number
  TextList,    // a list of strings
  Object,      // an object with keys of its own
  ObjectList,  // a list of objects with keys of their own
};

struct ObjectSchema;

struct KeySchema {
  std::string key;
  ValueKind kind = ValueKind::Text;
  // Object and ObjectList: the keys of the nested objects.
  std::shared_ptr<const ObjectSchema> nested{};
  // What the reader makes of a value of the wrong type ("read as an empty
  // list"); "" when such a value fails the whole file.
  std::string whenWrong{};
  // A further test of a value of the right type (of each element of a
  // TextList): the problem, or "".
  std::function<std::string(const nlohmann::json&)> check{};
};

struct ObjectSchema {
  std::vector<KeySchema> keys;
  // Null counts as an absent key (the reader leaves the field empty).
  bool nullIsAbsent = false;
  [[nodiscard]] const KeySchema* Find(std::string_view key) const;
};

struct ConfigProblem {
  enum class Severity { Warning, Error };
  enum class Kind {
    Syntax,      // not one JSON object
    UnknownKey,  // a key the reader does not know
    WrongType,   // a value of another type than the key's
    BadValue,    // the right type, but a value the reader cannot use
  };
  Severity severity = Severity::Error;
  Kind kind = Kind::WrongType;
  std::string path;  // "core.excluded_users", "rules[2].regx"; "" for the whole file
  std::string message;

  [[nodiscard]] bool error() const { return severity == Severity::Error; }
  // "path: message", or the message alone for the whole file.
  [[nodiscard]] std::string Text() const;
  friend bool operator==(const ConfigProblem&, const ConfigProblem&) = default;
};

// Every unknown key and every value of the wrong type in `doc`, in document order.
[[nodiscard]] std::vector<ConfigProblem> CheckJson(const nlohmann::json& doc, const ObjectSchema& schema);
// The same over a file's text; text that is not one JSON object is one problem.
[[nodiscard]] std::vector<ConfigProblem> CheckJsonText(std::string_view text, const ObjectSchema& schema);

// The known key path closest to the unknown `key` found under `parent` ("" at
// the top; "core", "rules[]"): by edit distance, letter case, "_" and "-"
// ignored, a key under the same parent preferred on a tie. The path is given
// whole when it lives under another parent ("core.excluded_users").
[[nodiscard]] std::string NearestKnownKey(const ObjectSchema& schema, std::string_view parent, std::string_view key);

// Which version of a file a load saw: a change of any of these is a new file.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  [[nodiscard]] static FileStamp Of(const std::string& path);
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// What the daemon found in its configuration files since it started: the
// problems of each file, and the files that could not be loaded at all and
// what is in force instead. Shared by the loaders, the module and the status
// writer; every operation takes the lock.
class ConfigHealth {
 public:
  // Records the problems of `file` (replacing those of an earlier load) and
  // returns the ones not recorded for it before: each is logged once.
  std::vector<ConfigProblem> SetProblems(const std::string& file, std::vector<ConfigProblem> problems);
  // `file` (as it was at `stamp`) could not be loaded; `inForce` says what is
  // used instead. Counted.
  void LoadFailed(const std::string& file, std::string error, std::string inForce, FileStamp stamp);
  // `file` was loaded: it is no longer failed.
  void Loaded(const std::string& file);

  [[nodiscard]] bool Failed(const std::string& file) const;
  // A failed file whose content may have changed since the failure.
  [[nodiscard]] bool ChangedSinceFailure(const std::string& file) const;
  [[nodiscard]] uint64_t loadFailures() const;

  // {"valid", "load_failures", "failed": [{"file", "error", "in_force", "since"}], "problems": ["file: ..."],
  //  "errors", "last_error": {"text", "at", "unix"}}
  [[nodiscard]] nlohmann::ordered_json Status() const;

 private:
  struct Failure {
    std::string error;
    std::string inForce;
    int64_t sinceUnix = 0;
    FileStamp stamp;
  };
  mutable Mutex mu_;
  std::map<std::string, std::vector<ConfigProblem>> problems_ GUARDED_BY(mu_);
  std::map<std::string, Failure> failed_ GUARDED_BY(mu_);
  uint64_t loadFailures_ GUARDED_BY(mu_) = 0;
  uint64_t errors_ GUARDED_BY(mu_) = 0;
  std::string lastError_ GUARDED_BY(mu_);
  int64_t lastErrorAtUnix_ GUARDED_BY(mu_) = 0;
};

}  // namespace vx
