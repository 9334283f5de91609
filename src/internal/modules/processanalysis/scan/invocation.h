#pragma once
// What an interpreter's command line asks it to run, read from the exact
// arguments (as the kernel keeps them: blanks, quotes and newlines inside an
// argument stay) the way the interpreter itself reads them. The process-table
// scan and the audit stream both use this, so they agree on every command line.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vx::processanalysis {

enum class Interpreter {
  None,
  PhpCli,  // php, php8.2, php-cli, ea-php82, ...
  PhpCgi,  // php-cgi, php-cgi8.2, lsphp, lsphp82: the CGI/LiteSpeed option set
  Python,  // python, python3, python3.11, ...
};

// The interpreter an executable is by its base name (a " (deleted)" suffix of
// a /proc exe link is ignored); None for any other program.
[[nodiscard]] Interpreter InterpreterOfName(std::string_view path);

struct Invocation {
  enum class Runs {
    Nothing,     // no program text: information, lint, interactive, a server, python -c/-m
    Script,      // a file named by an argument
    Stdin,       // the program text comes on standard input
    InlineCode,  // PHP code given on the command line (-r, -B/-R/-E)
  };
  Runs runs = Runs::Nothing;
  // Index in argv of the argument that names the program text: the script
  // (Runs::Script), or the first piece of inline code (Runs::InlineCode).
  size_t argIndex = 0;
  std::string script;  // Runs::Script: that argument, exactly
  std::string code;    // Runs::InlineCode: the code pieces in argument order, joined with "\n"
};

// argv[0] is the program name and is not read.
[[nodiscard]] Invocation Interpret(Interpreter interpreter, const std::vector<std::string>& argv);

// The command line the rules and the excluded-command patterns read: the
// arguments joined with one blank, argv[0] replaced by the interpreter's path
// (so a renamed copy or `exec -a NAME php ...` reads as php). A LiteSpeed
// worker's title ("lsphp:/home/u/x.php"), which is how it names its script,
// is kept as it is.
struct CommandTitle {
  std::string text;
  std::vector<size_t> starts;  // offset of each argument in `text`
};
[[nodiscard]] CommandTitle MakeCommandTitle(Interpreter interpreter, std::string_view interpreterPath,
                                            const std::vector<std::string>& argv);

// A LiteSpeed worker names the script it serves in its title.
[[nodiscard]] bool IsLiteSpeedTitle(Interpreter interpreter, const std::vector<std::string>& argv);

}  // namespace vx::processanalysis
