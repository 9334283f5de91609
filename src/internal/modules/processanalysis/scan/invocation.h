#pragma once
// What an interpreter's command line asks it to run, read from the exact
// arguments (as the kernel keeps them: blanks, quotes and newlines inside an
// argument stay) the way the interpreter itself reads them. The process-table
// scan and the audit stream both use this, so they agree on every command line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/processanalysis/scan/interpreter_registry.h"

namespace vx::processanalysis {

// The dynamic loader by its base name (ld-linux-x86-64.so.2, ld64.so.2,
// ld-2.31.so): run as a program, it runs the program named among its
// arguments, an interpreter as well as any other.
[[nodiscard]] bool IsLoaderName(std::string_view path);

// The argument the loader runs as its program, after the loader's own
// options; nullopt when it runs none (it lists, verifies, prints help, or no
// program is named).
[[nodiscard]] std::optional<size_t> LoaderProgram(const std::vector<std::string>& argv);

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
  // The first argument that belongs to the program rather than to the
  // interpreter: after the options, the script and the marker ("--", "-")
  // that says the program text comes on standard input.
  size_t programArgs = 0;

  // php runs the files named by auto_prepend_file and auto_append_file
  // before and after a program read from a file or standard input (a script,
  // -F, the built-in server; not -r/-B/-R/-E). They are set on the command
  // line (-d, the last one wins, "" turns it off) or in an ini file (-c).
  struct Setting {
    std::string value;
    size_t argIndex = 0;  // the argument that holds it
  };
  bool runsAroundProgram = false;
  std::optional<Setting> prepend;  // -d auto_prepend_file=...
  std::optional<Setting> append;   // -d auto_append_file=...
  std::optional<Setting> iniPath;  // -c FILE or -c DIRECTORY
};

// argv[0] is the program name and is not read.
[[nodiscard]] Invocation Interpret(Interpreter interpreter, const std::vector<std::string>& argv);

// What php's ini syntax gives for the two settings that run files around
// the program, in the text of an ini file or of the -d entries: the last
// assignment wins, quotes are taken off, an unquoted value ends at ";", and
// the words none, null, off, no and false mean no file. nullopt: not set.
struct IniRunFiles {
  std::optional<std::string> prepend;
  std::optional<std::string> append;
};
[[nodiscard]] IniRunFiles ParseIniRunFiles(std::string_view text);

// The ini file php reads for `-c PATH`: PATH itself when it is a file, else
// these names in the directory PATH, first found first (the registry's).
[[nodiscard]] std::vector<std::string> IniFileNames(Interpreter interpreter);

// One argument as the rules and the excluded-command patterns read it: as
// ps shows it, a line feed as a blank and other control bytes and bytes that
// are not UTF-8 as "?". Rules were written for what ps shows; and a line feed,
// which "." does not match, cannot cut a title short.
[[nodiscard]] std::string TitleText(std::string_view arg);

// The command line the rules and the excluded-command patterns read: the
// arguments (each as TitleText shows it) joined with one blank, argv[0]
// replaced by the interpreter's path (so a renamed copy or `exec -a NAME php
// ...` reads as php). A LiteSpeed worker's title ("lsphp:/home/u/x.php"),
// which is how it names its script, is kept as it is.
struct CommandTitle {
  std::string text;
  std::vector<size_t> starts;  // offset of each argument in `text`
};
[[nodiscard]] CommandTitle MakeCommandTitle(Interpreter interpreter, std::string_view interpreterPath,
                                            const std::vector<std::string>& argv);

// A LiteSpeed worker names the script it serves in its title.
[[nodiscard]] bool IsLiteSpeedTitle(Interpreter interpreter, const std::vector<std::string>& argv);

}  // namespace vx::processanalysis
