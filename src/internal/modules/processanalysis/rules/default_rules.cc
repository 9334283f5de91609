#include "internal/modules/processanalysis/rules/default_rules.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx::processanalysis {
namespace {

// Order matters: the first rule that decides wins. The rules decide whether
// an interpreter process is analysed and under which name; what a php or
// python command line runs is read from its exact arguments by the
// interpreter's own option rules, so rules 3 and 4 take every php and python
// title, with arguments or without (a program on standard input), and take
// no path from it. The title they read shows a line feed as a blank and
// other control bytes as "?", so no argument can cut it short.
//  1. Code given on the command line (php -r CODE, -R, -B, -E, options before
//     it): the code is taken from the exact argument.
//  2. LiteSpeed workers name their script in the title ("lsphp:/home/u/x.php",
//     sometimes cut at the front); the open .php files complete a cut path.
//  3. PHP CLI and CGI binaries of any name and version: the script PHP runs
//     (php -f FILE, options with values before it, a file of any name, a
//     shebang script, standard input).
//  4. Python interpreters, the same way.
constexpr std::string_view kDefaultRules = R"json({
  "rules": [
    {
      "name": "php-inline-code",
      "description": "PHP code passed on the command line with -r, -R, -B or -E",
      "regex": "^(?:\\S*/)?(?:php|php-cli|ea-php)[0-9.]*(?:-cli)?(?:\\s+(?:-[cdzt]\\s*\\S+|--\\S+|-[a-zA-Z]+))*?\\s+-[a-zA-Z]*[rRBE](?:\\s|$)",
      "action": "skip",
      "type": "inline_code"
    },
    {
      "name": "lsphp-script",
      "description": "LiteSpeed PHP worker serving a script",
      "regex": "^(?:\\S*/)?lsphp[0-9]*:(\\S+\\.(?:php[0-9]?|phtml|phar|inc))",
      "action": "extract_path",
      "path_capture_group": 1,
      "validate_path_exists": true,
      "type": "lsphp"
    },
    {
      "name": "php-script",
      "description": "PHP CLI or CGI binary; the script is the one PHP runs, read from its arguments",
      "regex": "^(?:\\S*/)?(?:php|php-cli|php-cgi|lsphp|ea-php)[0-9.]*(?:-cli|-cgi)?(?:\\s|$)",
      "action": "skip",
      "type": "php"
    },
    {
      "name": "python-script",
      "description": "Python interpreter; the script is the one Python runs, read from its arguments",
      "regex": "^(?:\\S*/)?python[0-9.]*(?:\\s|$)",
      "action": "skip",
      "type": "python"
    }
  ]
}
)json";

}  // namespace

std::string_view DefaultRulesJson() { return kDefaultRules; }

Status WriteDefaultRulesIfMissing(const std::string& rulesPath) {
  const int fd = ::open(rulesPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return Ok();
    return Fail("creating {}: {}", rulesPath, ErrnoText(errno));
  }
  std::string_view rest = kDefaultRules;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(rulesPath.c_str());
      return Fail("writing {}: {}", rulesPath, ErrnoText(err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail("writing {}: {}", rulesPath, ErrnoText(errno));
  return Ok();
}

}  // namespace vx::processanalysis
