#pragma once
// The records that travel through the analysis pipeline; their JSON keys are a
// wire format (incidents carry them to the central service).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vx::processanalysis {

// Held beside the records, never serialised (scan/evidence.h).
struct ProcessEvidence;
struct GroupEvidence;

// One interpreter process as `ps` and the rules saw it.
struct ProcessInfo {
  std::string UserName;
  int64_t Uid = 0;
  int64_t Pid = 0;
  double Cpu = 0;
  double Mem = 0;
  int64_t Vsz = 0;
  int64_t Rss = 0;
  std::string Tty;
  std::string Stat;
  std::string Start;
  std::string Time;
  std::string Command;
  std::string Path;
  std::string ProcessLine;
  std::string MonitoringTool;  // "ps aux" or "auditd"
  std::string RuleName;
  std::string RuleType;
  std::vector<std::string> FileList;  // never filled; written as null when empty

  // The handle on the process and what it runs; empty for records that were
  // not listed from a live process (tests, decoded JSON).
  std::shared_ptr<const ProcessEvidence> Evidence;
  // This scan's listing found the process as an earlier scan left it: same
  // PID and start time, users, executable and arguments. Not sent.
  bool ListedUnchanged = false;
};

void to_json(nlohmann::ordered_json& j, const ProcessInfo& p);
void from_json(const nlohmann::json& j, ProcessInfo& p);

// All processes of one user running one script, with the script file's facts.
struct GroupProcessInfo {
  std::string UserName;
  std::string Script;
  int64_t Count = 0;
  std::vector<ProcessInfo> ProcessInfos;
  std::string FullPath;
  std::string Md5;
  int64_t Size = 0;
  std::string CreatedAt;
  std::string ModifiedAt;
  bool FileMissing = false;
  int64_t UID = 0;
  int64_t GID = 0;
  std::string UserOwner;
  std::string GroupOwner;
  std::string Permission;
  std::string RunningCode;
  std::string RunningCodeFilePath;
  std::string Reason;
  std::string EmbeddedBinary;

  // The script file as enrichment found it.
  std::shared_ptr<GroupEvidence> Evidence;
};

void to_json(nlohmann::ordered_json& j, const GroupProcessInfo& g);
void from_json(const nlohmann::json& j, GroupProcessInfo& g);

// user name -> script -> group; groups are shared so later stages change them in place.
using GroupedMap = std::map<std::string, std::map<std::string, std::shared_ptr<GroupProcessInfo>>>;

// What the start of a process ran, as an exec event (the audit stream, an
// exec source) read it from the arguments the kernel got: the script or the
// inline code. Never sent.
struct ProcessDataRow {
  int64_t pid = 0;
  std::string path;         // the script, absolute inside the process's root, from its working directory at start
  std::string runningCode;  // the inline code, its NUL bytes as blanks
  // When the event happened (seconds since the epoch); nullopt when the
  // source does not say.
  std::optional<double> time;
  bool operator==(const ProcessDataRow&) const = default;
};
using ProcessDataMap = std::map<int64_t, ProcessDataRow>;

}  // namespace vx::processanalysis
