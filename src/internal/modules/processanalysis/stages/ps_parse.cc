/*
 * Turns printed `ps` text into fields and numbers without keeping any state. Output is cut into
 * lines, a line into eleven text fields, and the numeric fields are converted in a separate step,
 * so a line can split well and still fail conversion. Line and command text share one word
 * splitter and so agree on what a blank is.
 */
#include "internal/modules/processanalysis/stages/ps_parse.h"

#include <charconv>

namespace vx::processanalysis {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Calls `each` with every white-space separated word of `text`, in order.
template <class Fn>
void ForEachWord(std::string_view text, Fn&& each) {
  size_t pos = 0;
  while (true) {
    const size_t begin = text.find_first_not_of(kSpace, pos);
    if (begin == std::string_view::npos) return;
    size_t end = text.find_first_of(kSpace, begin);
    if (end == std::string_view::npos) end = text.size();
    each(text.substr(begin, end - begin));
    pos = end;
  }
}

}  // namespace

std::optional<PsFields> ParsePsLine(std::string_view line) {
  if (line.starts_with("USER")) return std::nullopt;
  PsFields f;
  // The order here is the column order, and the length must match the 11 tested below.
  std::string* const named[] = {&f.User, &f.Pid,  &f.Cpu,   &f.Mem,  &f.Vsz,    &f.Rss,
                                &f.Tty,  &f.Stat, &f.Start, &f.Time, &f.Command};
  size_t count = 0;
  ForEachWord(line, [&](std::string_view word) {
    if (count < 11) {
      named[count]->assign(word);
    } else {
      // Words past the eleventh belong to the command: `php  -r   x` becomes `php -r x`, its
      // original spacing lost.
      f.Command.push_back(' ');
      f.Command.append(word);
    }
    ++count;
  });
  if (count < 11) return std::nullopt;
  return f;
}

std::string CommandWords(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  ForEachWord(command, [&out](std::string_view word) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  });
  return out;
}

// "a\nb\n" gives "a", "b" and an empty last element; empty output gives one empty line.
std::vector<std::string> SplitOutputLines(std::string_view output) {
  std::vector<std::string> lines;
  while (true) {
    const size_t nl = output.find('\n');
    if (nl == std::string_view::npos) {
      lines.emplace_back(output);
      return lines;
    }
    lines.emplace_back(output.substr(0, nl));
    output.remove_prefix(nl + 1);
  }
}

namespace {

// strconv accepts one leading sign, "+" included; from_chars only "-".
template <class T>
Result<T> ParseNumber(std::string_view text, const char* func) {
  std::string_view body = text;
  if (body.starts_with('+')) {
    body.remove_prefix(1);
    // Once "+" is removed, from_chars would accept "-5" from "+-5"; emptying the body makes it
    // invalid syntax.
    if (body.starts_with('-')) body = {};
  }
  T v{};
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail("{}: parsing \"{}\": value out of range", func, text);
  // from_chars stops at the first character it cannot use, so "12x" yields 12 with ptr short of
  // the end and is refused here.
  if (body.empty() || ec != std::errc() || ptr != body.data() + body.size()) {
    return Fail("{}: parsing \"{}\": invalid syntax", func, text);
  }
  return v;
}

}  // namespace

Result<int64_t> ParseDecimal(std::string_view text) { return ParseNumber<int64_t>(text, "strconv.Atoi"); }

Result<double> ParseFloat(std::string_view text) { return ParseNumber<double>(text, "strconv.ParseFloat"); }

// Stops at the first bad number, in the order cpu, mem, vsz, rss. Pid is not converted or checked
// here.
Result<PsColumns> ColumnsOf(const PsFields& f) {
  const auto cpu = ParseFloat(f.Cpu);
  if (!cpu) return Fail(Errorf("converting cpu: {}", cpu.error()));
  const auto mem = ParseFloat(f.Mem);
  if (!mem) return Fail(Errorf("converting mem: {}", mem.error()));
  const auto vsz = ParseDecimal(f.Vsz);
  if (!vsz) return Fail(Errorf("converting vsz: {}", vsz.error()));
  const auto rss = ParseDecimal(f.Rss);
  if (!rss) return Fail(Errorf("converting rss: {}", rss.error()));
  return PsColumns{f.User, *cpu, *mem, *vsz, *rss, f.Tty, f.Stat, f.Start, f.Time, f.Command};
}

}  // namespace vx::processanalysis
