/*
 * Turns the two pipeline records into JSON and back, one key per field. Writing fills an
 * ordered_json and reading takes a plain json, so key order matters only in the output. A group
 * carries its processes as a nested array, and each direction handles the elements with its
 * ProcessInfo function. A new field needs its key in both directions, or it is lost on a round
 * trip.
 */
#include "internal/modules/processanalysis/scan/process_info.h"

#include "pkg/util/json_file.h"

namespace vx::processanalysis {

// ordered_json keeps insertion order, so the order of these statements is the key order of the
// output. Evidence and ListedUnchanged get no key.
void to_json(nlohmann::ordered_json& j, const ProcessInfo& p) {
  j = nlohmann::ordered_json::object();
  j["user_name"] = p.UserName;
  j["uid"] = p.Uid;
  j["pid"] = p.Pid;
  j["cpu"] = p.Cpu;
  j["mem"] = p.Mem;
  j["vsz"] = p.Vsz;
  j["rss"] = p.Rss;
  j["tty"] = p.Tty;
  j["stat"] = p.Stat;
  j["start"] = p.Start;
  j["time"] = p.Time;
  j["command"] = p.Command;
  j["path"] = p.Path;
  j["process_line"] = p.ProcessLine;
  j["monitoring_tool"] = p.MonitoringTool;
  j["rule_name"] = p.RuleName;
  j["rule_type"] = p.RuleType;
  // An empty list is written as null, not as []; a list holding "a" is written as ["a"].
  if (p.FileList.empty()) {
    j["file_list"] = nullptr;
  } else {
    j["file_list"] = p.FileList;
  }
}

void from_json(const nlohmann::json& j, ProcessInfo& p) {
  JsonField(j, "user_name", p.UserName);
  JsonField(j, "uid", p.Uid);
  JsonField(j, "pid", p.Pid);
  JsonField(j, "cpu", p.Cpu);
  JsonField(j, "mem", p.Mem);
  JsonField(j, "vsz", p.Vsz);
  JsonField(j, "rss", p.Rss);
  JsonField(j, "tty", p.Tty);
  JsonField(j, "stat", p.Stat);
  JsonField(j, "start", p.Start);
  JsonField(j, "time", p.Time);
  JsonField(j, "command", p.Command);
  JsonField(j, "path", p.Path);
  JsonField(j, "process_line", p.ProcessLine);
  JsonField(j, "monitoring_tool", p.MonitoringTool);
  JsonField(j, "rule_name", p.RuleName);
  JsonField(j, "rule_type", p.RuleType);
  JsonField(j, "file_list", p.FileList);
}

void to_json(nlohmann::ordered_json& j, const GroupProcessInfo& g) {
  j = nlohmann::ordered_json::object();
  j["user_name"] = g.UserName;
  j["script"] = g.Script;
  j["count"] = g.Count;
  // Set to an array first, so a group without processes gives [] and not null.
  j["process_infos"] = nlohmann::ordered_json::array();
  for (auto& p : g.ProcessInfos) j["process_infos"].push_back(p);
  j["full_path"] = g.FullPath;
  j["md5"] = g.Md5;
  j["size"] = g.Size;
  j["created_at"] = g.CreatedAt;
  j["modified_at"] = g.ModifiedAt;
  j["file_missing"] = g.FileMissing;
  j["uid"] = g.UID;
  j["gid"] = g.GID;
  j["user_owner"] = g.UserOwner;
  j["group_owner"] = g.GroupOwner;
  j["permission"] = g.Permission;
  j["running_code"] = g.RunningCode;
  j["running_code_file_path"] = g.RunningCodeFilePath;
  j["reason"] = g.Reason;
  j["embedded_binary"] = g.EmbeddedBinary;
}

void from_json(const nlohmann::json& j, GroupProcessInfo& g) {
  JsonField(j, "user_name", g.UserName);
  JsonField(j, "script", g.Script);
  JsonField(j, "count", g.Count);
  // A missing key or a value that is not an array adds no processes. Elements are appended, so `g`
  // should come in with an empty list. Count is taken from its own key, not from the number of
  // elements.
  if (j.contains("process_infos") && j["process_infos"].is_array()) {
    for (auto& p : j["process_infos"]) {
      ProcessInfo info;
      from_json(p, info);
      g.ProcessInfos.push_back(std::move(info));
    }
  }
  JsonField(j, "full_path", g.FullPath);
  JsonField(j, "md5", g.Md5);
  JsonField(j, "size", g.Size);
  JsonField(j, "created_at", g.CreatedAt);
  JsonField(j, "modified_at", g.ModifiedAt);
  JsonField(j, "file_missing", g.FileMissing);
  JsonField(j, "uid", g.UID);
  JsonField(j, "gid", g.GID);
  JsonField(j, "user_owner", g.UserOwner);
  JsonField(j, "group_owner", g.GroupOwner);
  JsonField(j, "permission", g.Permission);
  JsonField(j, "running_code", g.RunningCode);
  JsonField(j, "running_code_file_path", g.RunningCodeFilePath);
  JsonField(j, "reason", g.Reason);
  JsonField(j, "embedded_binary", g.EmbeddedBinary);
}

}  // namespace vx::processanalysis
