/*
 * Parses texts of /proc and formats their values the way procps's `ps` prints them. The parsers
 * turn stat, status, cmdline and tty driver texts into plain values, the formatters turn values
 * into column texts, and LayoutPsLine joins these into one line. A command line has two escapes:
 * PsCommandSource applies the library's, and OutputEscape takes the same two limits that
 * LayoutPsLine hands to its command callback. No state is kept between calls.
 */
#include "internal/modules/processanalysis/scan/ps_format.h"

#include <langinfo.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace vx::processanalysis {
namespace {

// Room of ps's output buffer, and of the library's command line buffer.
constexpr int kOutbufSize = 131072;
constexpr size_t kLibraryBufSize = 131072;
// ps shows a user name of this many bytes or more as the number.
constexpr size_t kUserNameMax = 33;
// The gap ps never exceeds between two columns.
constexpr int kSpaceAmount = 144;

// The whole of `s` must be the number: "12x", "", " 12" and a value too large for T all give
// false.
template <class T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// strtol/strtoul as the library applies them: blanks, an optional sign,
// digits; what follows is ignored; 0 when there are no digits.
template <class T>
T LeadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  uint64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    ++i;
  }
  // Negated in unsigned arithmetic, then converted: "-5" gives -5 for a signed T. "1234 kB" gives
  // 1234, which is how the memory lines of status lose their unit.
  return static_cast<T>(neg ? (0 - v) : v);
}

// Only the library's tables: what a byte may start, and what replaces it
// once the text is no longer trusted as UTF-8.
int Utf8LeadLength(unsigned char c) {
  if (c <= 0x7f) return 1;
  if (c < 0xc2) return -1;
  if (c <= 0xdf) return 2;
  if (c <= 0xef) return 3;
  if (c <= 0xf4) return 4;
  return -1;
}

char UntrustedByte(unsigned char c) {
  if (c < 0x20 || c == 0x7f) return '.';
  if (c >= 0x80) return '?';
  return static_cast<char>(c);
}

// Switches the calling thread to a locale for the wide-character functions,
// which have no variant taking one.
class ThreadLocale {
 public:
  // uselocale returns the locale the thread had, and the destructor puts it back on every way out
  // of the scope. A copy would restore it a second time.
  explicit ThreadLocale(locale_t loc) : old_(::uselocale(loc)) {}
  ~ThreadLocale() { ::uselocale(old_); }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

 private:
  locale_t old_;
};

}  // namespace

// The command name may itself hold blanks and parentheses, so it runs from the first '(' to the
// last ')': "7 (a) b) S ..." gives the name "a) b". Only the rest is split at blanks. Too few
// fields, or a used one that is not a number, fail the whole parse.
Result<ProcStat> ParseProcStat(std::string_view text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open || close + 1 >= text.size()) {
    return Fail("malformed stat: no command name");
  }
  ProcStat st;
  std::string_view pidText = text.substr(0, open);
  while (!pidText.empty() && pidText.back() == ' ') pidText.remove_suffix(1);
  if (!ParseNumber(pidText, st.pid)) return Fail("malformed stat: pid");
  st.comm.assign(text.substr(open + 1, close - open - 1));

  // Fields from the state on, one blank apart.
  std::array<std::string_view, 20> f{};
  size_t n = 0;
  size_t pos = close + 1;
  while (n < f.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size() || text[pos] == '\n') break;
    size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    f[n++] = text.substr(pos, end - pos);
    pos = end;
  }
  if (n < f.size()) return Fail("malformed stat: {} fields after the command name", n);
  if (f[0].size() != 1) return Fail("malformed stat: state");
  st.state = f[0][0];
  // f[0] is field 3 of stat, so f[k] is field k + 3: f[11] is field 14 (utime) and f[19] is field
  // 22 (the start time).
  const bool ok = ParseNumber(f[1], st.ppid) && ParseNumber(f[2], st.pgrp) && ParseNumber(f[3], st.session) &&
                  ParseNumber(f[4], st.ttyNr) && ParseNumber(f[5], st.tpgid) && ParseNumber(f[11], st.utime) &&
                  ParseNumber(f[12], st.stime) && ParseNumber(f[16], st.nice) && ParseNumber(f[17], st.numThreads) &&
                  ParseNumber(f[19], st.startTicks);
  if (!ok) return Fail("malformed stat: number");
  return st;
}

// Has no failure result: a key that does not appear leaves its field at the default, and hasUid
// tells whether the ids were found.
ProcStatus ParseProcStatus(std::string_view text) {
  ProcStatus s;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t colon = line.find(':');
    // The library stops at the first line that is not "Name:\tvalue".
    if (colon == std::string_view::npos || colon + 1 >= line.size() || line[colon + 1] != '\t') break;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    if (key == "Uid") {
      size_t i = 0;
      int64_t ids[2] = {-1, -1};
      // The line goes on with the saved and filesystem ids, which are not read. "1000\t0\t0\t0"
      // gives ruid 1000 and euid 0.
      for (int64_t& id : ids) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        size_t end = i;
        while (end < value.size() && value[end] != ' ' && value[end] != '\t') ++end;
        id = LeadingNumber<int64_t>(value.substr(i, end - i));
        i = end;
      }
      s.hasUid = true;
      s.ruid = ids[0];
      s.euid = ids[1];
    } else if (key == "Pid") {
      s.pid = LeadingNumber<int64_t>(value);
    } else if (key == "Tgid") {
      s.tgid = LeadingNumber<int64_t>(value);
    } else if (key == "Threads") {
      s.threads = LeadingNumber<int64_t>(value);
    } else if (key == "VmSize") {
      s.vmSizeKb = LeadingNumber<uint64_t>(value);
    } else if (key == "VmRSS") {
      s.vmRssKb = LeadingNumber<uint64_t>(value);
    } else if (key == "VmLck") {
      s.vmLckKb = LeadingNumber<uint64_t>(value);
    }
  }
  // Without "Threads:" the library takes the process for its only thread.
  if (s.threads == 0) s.tgid = s.pid;
  return s;
}

// Each NUL ends an argument, so empty arguments survive and the final NUL adds none: "a\0\0b\0"
// gives "a", "", "b". Text after the last NUL, as in a cut command line, becomes the last element.
std::vector<std::string> SplitCmdline(std::string_view raw) {
  std::vector<std::string> argv;
  while (!raw.empty()) {
    const size_t nul = raw.find('\0');
    argv.emplace_back(raw.substr(0, nul));
    if (nul == std::string_view::npos) break;
    raw.remove_prefix(nul + 1);
  }
  return argv;
}

// Takes ownership of `loc`, which the deleter frees. The codeset is looked up once, here.
PsLocale::PsLocale(locale_t loc) : handle_(loc, [](locale_t l) { ::freelocale(l); }) {
  const char* enc = ::nl_langinfo_l(CODESET, loc);
  utf8_ = enc != nullptr && ::strcasecmp(enc, "UTF-8") == 0;
}

PsLocale PsLocale::FromEnvironment() {
  // setlocale(LC_ALL, "") changes nothing when any category names a locale
  // that does not exist; ps then runs in "C".
  locale_t loc = ::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return PsLocale(loc);
}

PsLocale PsLocale::Named(const std::string& name) {
  locale_t loc = ::newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return PsLocale(loc);
}

// bufSize counts the closing NUL of a C buffer, so at most bufSize - 1 bytes are kept.
// Replacements are byte for byte and never change the length.
std::string LibraryEscape(std::string_view src, size_t bufSize, bool utf8) {
  if (bufSize == 0) return {};
  src = src.substr(0, std::min(src.find('\0'), bufSize - 1));
  std::string dst(src);
  auto untrustedFrom = [&dst](size_t from) {
    for (size_t i = from; i < dst.size(); ++i) dst[i] = UntrustedByte(static_cast<unsigned char>(dst[i]));
  };
  if (!utf8) {
    untrustedFrom(0);
    return dst;
  }
  size_t i = 0;
  while (i < dst.size()) {
    const auto c = static_cast<unsigned char>(dst[i]);
    const int n = Utf8LeadLength(c);
    if (n < 0 || i + static_cast<size_t>(n) > dst.size()) {
      untrustedFrom(i);
      break;
    }
    if (c < 0x20 || c == 0x7f) dst[i] = '?';
    i += static_cast<size_t>(n);
  }
  return dst;
}

// Stops at whichever limit comes first, maxCells of screen width or bufSize bytes with one kept
// for a closing NUL. A wide character that does not fit is left out whole.
PsText OutputEscape(std::string_view src, int maxCells, int bufSize, const PsLocale& locale) {
  PsText out;
  if (bufSize <= 0 || maxCells <= 0) return out;
  const std::string s(src.substr(0, src.find('\0')));
  const char* p = s.c_str();
  if (!locale.utf8()) {
    bufSize = std::min(bufSize, maxCells + 1);
    while (out.cells < maxCells && static_cast<int>(out.text.size()) + 1 < bufSize && *p != '\0') {
      const auto c = static_cast<unsigned char>(*p++);
      out.text.push_back(UntrustedByte(c));
      ++out.cells;
    }
    return out;
  }
  // Must stand before the loop: mbrtowc, MB_CUR_MAX, iswprint and wcwidth all follow the thread's
  // current locale.
  ThreadLocale scoped(locale.handle());
  std::mbstate_t state{};
  int bytes = 0;
  while (out.cells < maxCells && bytes + 1 < bufSize) {
    // ASCII is one byte and one cell in UTF-8, and the shift state is always
    // the initial one here: no conversion needed.
    if (const auto c = static_cast<unsigned char>(*p); c != 0 && c < 0x80) {
      out.text.push_back(std::isprint(c) ? static_cast<char>(c) : '?');
      ++p;
      ++out.cells;
      ++bytes;
      continue;
    }
    wchar_t wc = 0;
    const size_t len = std::mbrtowc(&wc, p, MB_CUR_MAX, &state);
    if (len == 0) break;
    if (len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2)) {
      // The state cannot be carried on after a failed or incomplete conversion. One byte is shown
      // as '?' and reading resumes at the next.
      state = std::mbstate_t{};
      out.text.push_back('?');
      ++p;
      ++out.cells;
      ++bytes;
    } else if (len == 1) {
      out.text.push_back(std::isprint(static_cast<unsigned char>(*p)) ? *p : '?');
      ++p;
      ++out.cells;
      ++bytes;
    } else if (!std::iswprint(static_cast<wint_t>(wc))) {
      out.text.push_back('?');
      p += len;
      ++out.cells;
      ++bytes;
    } else {
      const int wlen = ::wcwidth(wc);
      if (wlen > maxCells - out.cells || static_cast<int>(len) >= bufSize - (bytes + 1)) break;
      out.text.append(p, len);
      p += len;
      bytes += static_cast<int>(len);
      // A combining mark has width 0: it takes bytes but no cell.
      if (wlen > 0) out.cells += wlen;
    }
  }
  return out;
}

// Joins the arguments with blanks, or brackets the command name when there is no command line.
// "ls\0-l\0" gives "ls -l"; an empty command line with the name "sh" gives "[sh]", or "[sh]
// <defunct>" in state Z.
std::string PsCommandSource(std::string_view rawCmdline, std::string_view comm, char state, bool utf8) {
  std::string result;
  const size_t n = std::min(rawCmdline.size(), kLibraryBufSize - 1);
  if (n > 0) {
    std::string buf(rawCmdline.substr(0, n));
    size_t i = n;
    while (i > 0 && buf[i - 1] == '\0') --i;
    // Only NULs before the trailing ones become blanks. LibraryEscape stops at the first one left,
    // so a title padded with NULs gets no trailing blanks.
    for (size_t j = 0; j < i; ++j) {
      if (buf[j] == '\n' || buf[j] == '\0') buf[j] = ' ';
    }
    if (buf[n - 1] == ' ') buf[n - 1] = '\0';
    result = LibraryEscape(buf, kLibraryBufSize, utf8);
  } else {
    // The comm as the library keeps it (escaped once when read), in brackets.
    const std::string cmd = LibraryEscape(comm, 64, utf8);
    const bool zombie = state == 'Z';
    const size_t overhead = 2 + (zombie ? 10 : 0);
    result = "[" + LibraryEscape(cmd, kLibraryBufSize - overhead, utf8) + "]";
    if (zombie) result += " <defunct>";
  }
  if (result.empty()) result = "-";
  return result;
}

// CPU time as a share of the time since the process started, in tenths of a percent, cut and not
// rounded. At 100 ticks a second, with uptime 100 s, start at tick 9000 and 50 ticks used: 10000 -
// 9000 = 1000, 50 * 100 / 1000 = 5.0, result 50.
unsigned PcpuTenths(uint64_t cpuTicks, uint64_t startTicks, double uptimeSeconds, long hertz) {
  // The library's arithmetic, float product included, so the tenths cut the
  // same way.
  const auto bootTicks = static_cast<unsigned long long>(uptimeSeconds * static_cast<double>(hertz));
  const auto t = static_cast<double>(bootTicks - startTicks);
  double share = 0;
  if (t > 0) share = static_cast<double>(static_cast<float>(cpuTicks) * 100.0f) / t;
  return static_cast<unsigned>(share * 10.0);
}

// 51200 KiB of 2048000 gives 51200 * 1000 / 2048000 = 25, that is 2.5 %. A total of 0 gives 0, and
// the cap stands for 99.9 %.
unsigned PmemTenths(uint64_t rssKb, uint64_t memTotalKb) {
  const uint64_t pmem = memTotalKb == 0 ? 0 : rssKb * 1000ULL / memTotalKb;
  return static_cast<unsigned>(std::min<uint64_t>(pmem, 999));
}

// From 100 % on the decimal is dropped: 999 gives "99.9", 1234 gives "123".
std::string PercentText(unsigned tenths) {
  char buf[32];
  if (tenths > 999U) {
    (void)std::snprintf(buf, sizeof buf, "%u", tenths / 10U);
  } else {
    (void)std::snprintf(buf, sizeof buf, "%u.%u", tenths / 10U, tenths % 10U);
  }
  return buf;
}

// Division is correctly rounded, so tenths / 10.0 is the double nearest
// "%u.%u", as a reader of the text gets it.
double PercentValue(unsigned tenths) {
  return tenths > 999U ? static_cast<double>(tenths / 10U) : static_cast<double>(tenths) / 10.0;
}

// Minutes are not carried into hours: 12345 ticks at 100 a second are 123 s, "2:03", and two hours
// read "120:00". `hertz` must not be 0.
std::string FormatBsdTime(uint64_t cpuTicks, long hertz) {
  const auto u = static_cast<unsigned>(cpuTicks / static_cast<uint64_t>(hertz));
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%u:%02u", u / 60U, u % 60U);
  return buf;
}

std::string FormatStartTime(time_t start, time_t now, const PsLocale& locale) {
  struct tm ours{};
  struct tm proc{};
  if (::localtime_r(&now, &ours) == nullptr || ::localtime_r(&start, &proc) == nullptr) return {};
  const char* fmt = "%H:%M";
  // The calendar day counts, not the time passed: a process started at 23:50 shows a date from
  // midnight on. The year test comes last and so wins over this one.
  if (ours.tm_yday != proc.tm_yday) fmt = "%b%d";
  if (ours.tm_year != proc.tm_year) fmt = "%Y";
  char buf[240];
  const size_t len = ::strftime_l(buf, sizeof buf, fmt, &proc, locale.handle());
  return std::string(buf, len);
}

std::string FormatStarted(time_t start, time_t now) {
  struct tm t{};
  if (::localtime_r(&start, &t) == nullptr) return {};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[32];
  // Here the time passed counts: start 1000 seen at 87399 still gives the time of day, at 87400
  // the date.
  if (static_cast<unsigned long>(start) + 60UL * 60 * 24 > static_cast<unsigned long>(now)) {
    (void)std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour % 100, t.tm_min % 100, t.tm_sec % 100);
  } else {
    (void)std::snprintf(buf, sizeof buf, "%s %02d", kMonths[(t.tm_mon % 12 + 12) % 12], t.tm_mday % 100);
  }
  return buf;
}

// The flags come in a fixed order. State S, a session leader, four threads and the terminal's
// foreground group give "Ssl+".
std::string FormatStat(const ProcStat& stat, const ProcStatus& status) {
  std::string s(1, stat.state);
  if (stat.nice < 0) s.push_back('<');
  if (stat.nice > 0) s.push_back('N');
  if (status.vmLckKb != 0) s.push_back('L');
  if (stat.session == status.tgid) s.push_back('s');
  const int64_t threads = status.threads != 0 ? status.threads : (stat.numThreads != 0 ? stat.numThreads : 1);
  if (threads > 1) s.push_back('l');
  if (stat.pgrp == stat.tpgid) s.push_back('+');
  return s;
}

// Gives the name if it fits, else the name cut with "+", else the number: at width 8
// "longusername" becomes "longuse+". The number may be wider than the column; LayoutPsLine copes
// with that.
PsText FormatUser(const std::optional<std::string>& name, uint32_t uid, int width, const PsLocale& locale) {
  const std::string text = name && name->size() < kUserNameMax ? *name : std::to_string(uid);
  PsText esc = OutputEscape(text, kOutbufSize, kOutbufSize, locale);
  if (esc.cells <= width) return esc;
  // The cut counts bytes, so it is made only where the byte it replaces is ASCII.
  if (width >= 1 && static_cast<size_t>(width) <= esc.text.size() &&
      static_cast<unsigned char>(esc.text[static_cast<size_t>(width) - 1]) < 127) {
    esc.text.resize(static_cast<size_t>(width) - 1);
    esc.text.push_back('+');
    esc.cells = width;
    return esc;
  }
  const std::string number = std::to_string(uid);
  return PsText{number, static_cast<int>(number.size())};
}

std::string AbbrevTtyPath(std::string_view devPath) {
  if (devPath.starts_with("/dev/") && devPath.size() > 5) devPath.remove_prefix(5);
  devPath = devPath.substr(0, std::min(devPath.find('\0'), size_t{64}));
  std::string out(devPath);
  for (char& c : out) {
    // As signed char, bytes from 0x80 up are negative and so fall under the first test, with
    // blanks and control characters.
    const auto sc = static_cast<signed char>(c);
    if (sc <= ' ' || sc > 126) c = '?';
  }
  return out;
}

// Reads "serial /dev/ttyS 4 64-95 serial" as name "ttyS", major 4, minors 64 to 95. An entry
// without a minor number is skipped.
std::vector<TtyDriver> ParseTtyDrivers(std::string_view text) {
  std::vector<TtyDriver> drivers;
  size_t p = 0;
  while ((p = text.find(" /dev/", p)) != std::string_view::npos) {
    p += 6;
    const size_t end = text.find(' ', p);
    if (end == std::string_view::npos) continue;
    TtyDriver d;
    size_t len = end - p;
    // A trailing "%d" is taken off and remembered as devfsType: "vc/%d" is stored as "vc/".
    if (len >= 3 && text.substr(end - 2, 2) == "%d") {
      len -= 2;
      d.devfsType = true;
    }
    d.name.assign(text.substr(p, std::min(len, size_t{15})));
    p = end;
    while (p < text.size() && text[p] == ' ') ++p;
    d.major = static_cast<unsigned short>(LeadingNumber<int64_t>(text.substr(p, 16)));
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
    while (p < text.size() && text[p] == ' ') ++p;
    // "%u-%u": one number, or a range.
    size_t q = p;
    while (q < text.size() && (text[q] == ' ' || text[q] == '\t' || text[q] == '\n')) ++q;
    size_t digits = q;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == q) continue;
    d.minorFirst = LeadingNumber<unsigned>(text.substr(q, digits - q));
    d.minorLast = d.minorFirst;
    if (digits < text.size() && text[digits] == '-') {
      size_t r = digits + 1;
      while (r < text.size() && (text[r] == ' ' || text[r] == '\t' || text[r] == '\n')) ++r;
      size_t rEnd = r;
      while (rEnd < text.size() && text[rEnd] >= '0' && text[rEnd] <= '9') ++rEnd;
      if (rEnd > r) d.minorLast = LeadingNumber<unsigned>(text.substr(r, rEnd - r));
    }
    drivers.push_back(std::move(d));
  }
  // The last driver read comes first, so a search from the front meets later entries before
  // earlier ones.
  std::reverse(drivers.begin(), drivers.end());
  return drivers;
}

// Computes a path from the device numbers alone, without checking that the file exists; an
// unlisted major gives "".
std::string GuessTtyPath(unsigned major, unsigned minor) {
  char buf[64];
  auto named = [&](const char* prefix, unsigned n) {
    (void)std::snprintf(buf, sizeof buf, "/dev/%s%u", prefix, n);
    return std::string(buf);
  };
  switch (major) {
    case 3: {
      // Keeps minor >> 4 within the 16 letters of the table. Minor 18 gives letter 1 and digit 2:
      // "/dev/ttyq2".
      if (minor > 255) return {};
      const char t0 = "pqrstuvwxyzabcde"[minor >> 4];
      const char t1 = "0123456789abcdef"[minor & 0x0f];
      (void)std::snprintf(buf, sizeof buf, "/dev/tty%c%c", t0, t1);
      return buf;
    }
    case 4: return minor < 64 ? named("tty", minor) : named("ttyS", minor - 64);
    case 11: return named("ttyB", minor);
    case 17: return named("ttyH", minor);
    case 19: return named("ttyC", minor);
    case 22:
    case 23: return named("ttyD", minor);
    case 24: return named("ttyE", minor);
    case 32: return named("ttyX", minor);
    case 43: return named("ttyI", minor);
    case 46: return named("ttyR", minor);
    case 48: return named("ttyL", minor);
    case 57: return named("ttyP", minor);
    case 71: return named("ttyF", minor);
    case 75: return named("ttyW", minor);
    case 78: return named("ttyM", minor);
    case 105: return named("ttyV", minor);
    case 112: return named("ttyM", minor);
    case 136:
    case 137:
    case 138:
    case 139:
    case 140:
    case 141:
    case 142:
    // These majors form one run of numbers, 256 minors each: major 137, minor 3 gives
    // "/dev/pts/259".
    case 143: return named("pts/", minor + (major - 136) * 256);
    case 148: return named("ttyT", minor);
    case 154: return named("ttySR", minor);
    case 156: return named("ttySR", minor + 256);
    case 164: return named("ttyCH", minor);
    case 166: return named("ttyACM", minor);
    case 172: return named("ttyMX", minor);
    case 174: return named("ttySI", minor);
    case 188: return named("ttyUSB", minor);
    case 208: return named("ttyU", minor);
    case 216: return named("ttyUB", minor);
    case 224: return named("ttyY", minor);
    case 227: return named("3270/tty", minor);
    case 229: return named("iseries/vtty", minor);
    case 256: return named("ttyEQ", minor);
    default: return {};
  }
}

// The width is the number of digits of the largest PID: "4194304\n" gives 7. Without a text it
// stays at 5.
int PidColumnWidth(std::optional<std::string_view> pidMaxText) {
  int len = 5;
  if (pidMaxText && !pidMaxText->empty()) {
    std::string_view line = pidMaxText->substr(0, std::min(pidMaxText->find('\n') + 1, size_t{23}));
    if (line.ends_with('\n')) line.remove_suffix(1);
    len = static_cast<int>(line.size());
  }
  return std::max(len, 3);  // never narrower than its header "PID"
}

namespace {

enum class Align { Left, Right };

struct Column {
  const std::string* text;
  int cells;
  int width;
  Align align;
};

}  // namespace

// `command` is called once, after the other columns are placed, because only then is the room for
// it known. What it returns goes both into the line and into out.command.
PsLine LayoutPsLine(const PsLineInput& in, const std::function<PsText(int maxCells, int bufSize)>& command) {
  auto cells = [](const std::string& s) { return static_cast<int>(s.size()); };
  const bool aux = in.form == PsForm::Aux;
  const Column columns[] = {
      {&in.user.text, in.user.cells, 8, Align::Left},
      {&in.pid, cells(in.pid), in.pidWidth, Align::Right},
      {&in.cpu, cells(in.cpu), 4, Align::Right},
      {&in.mem, cells(in.mem), 4, Align::Right},
      {&in.vsz, cells(in.vsz), 6, Align::Right},
      {&in.rss, cells(in.rss), 5, Align::Right},
      {&in.tty, cells(in.tty), 8, Align::Left},
      {&in.stat, cells(in.stat), 4, Align::Left},
      {&in.start, cells(in.start), aux ? 5 : 8, Align::Right},
      {&in.time, cells(in.time), aux ? 6 : 5, Align::Right},
  };
  // ps's bookkeeping: where the line should be, where it is, and whether the
  // next column needs a separating blank.
  int correct = 0;
  int actual = 0;
  int dospace = 0;
  PsLine out;
  for (const Column& c : columns) {
    const int leftpad = c.align == Align::Right ? std::max(c.width - c.cells, 0) : 0;
    // "root" in 8 cells leaves actual 4 and correct 9; a PID "1234" in 5 cells has leftpad 1, so 9
    // - 4 + 1 = 6 blanks precede it.
    int space = correct - actual + leftpad;
    // A text wider than its column puts `actual` ahead; the next gap shrinks to one blank and
    // later padding takes up the overrun. After "root", a 7-digit PID in 5 cells gives 15 - 16 + 1
    // = 0 before a three-cell %CPU, hence one blank.
    if (space < 1) space = dospace;
    space = std::min(space, kSpaceAmount);
    out.line.append(static_cast<size_t>(space), ' ');
    out.line.append(*c.text);
    actual += space + c.cells;
    correct += c.width + 1;
    dospace = 1;
  }
  // The command takes what is left of the screen.
  int tmpspace = correct - actual;
  int maxRight = 0;
  if (tmpspace < 1) {
    tmpspace = dospace;
    maxRight = in.activeCols - actual - tmpspace;
  } else {
    // With activeCols 80, correct 71 and actual 68 the gap is 3 and 80 - 71 = 9 cells remain.
    maxRight = in.activeCols - std::max(correct, actual);
  }
  maxRight = std::clamp(maxRight, 0, kOutbufSize - 1);
  PsText cmd = command(maxRight, kOutbufSize);
  if (in.activeCols - actual - tmpspace < 1) {
    // No room left at all: ps keeps a single character.
    cmd.text.resize(std::min<size_t>(cmd.text.size(), 1));
  }
  int space = correct - actual;
  if (space < 1) space = dospace;
  space = std::min(space, kSpaceAmount);
  out.line.append(static_cast<size_t>(space), ' ');
  out.line.append(cmd.text);
  out.command = std::move(cmd.text);
  return out;
}

}  // namespace vx::processanalysis
