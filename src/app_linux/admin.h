#pragma once
// The options an administrator runs by hand next to the daemon: they print
// and exit without starting it.

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace vx::app {

// -test-rules FILE [TITLE...]: decides each title with the rules of FILE and
// prints the result; without titles on the command line they are read from
// `in`, one per line, unless `in` is a terminal (`readInput` false). Returns
// the exit status: 0 when FILE is a valid rules file, 1 otherwise.
int TestRulesCommand(const std::string& file, std::vector<std::string> titles, std::istream& in, bool readInput,
                     std::ostream& out);

// -status: prints the status file the running daemon rewrites every minute.
// Returns 0, or 1 when there is no readable status file.
int PrintStatusCommand(const std::string& statusFile, std::ostream& out);

}  // namespace vx::app
