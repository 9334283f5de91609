// Feeds arbitrary bytes to the rules file loader and to the rule matching:
// the bytes as a rules file (whose rules then decide over a few fixed process
// titles), and the bytes as a process title under a fixed rule set. Crashes,
// sanitizer reports, timeouts and broken invariants are findings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <glog/logging.h>

#include "fake_facts.h"
#include "internal/modules/processanalysis/rules/rules.h"
#include "internal/modules/processanalysis/stages/validating.h"

namespace {

using namespace vx::processanalysis;

const std::vector<std::string> kOpenFiles = {"/var/www/site/index.php", "/home/u/public_html/wp/wp-cron.php"};

std::shared_ptr<ProcessAnalyzerValidating> NewValidator(std::vector<Rule> rules) {
  auto v = std::make_shared<ProcessAnalyzerValidating>(std::vector<std::string>{}, std::vector<std::string>{},
                                                       "/nonexistent/rules.json", nullptr,
                                                       std::make_shared<vx::fuzz::FuzzHost>());
  v->SetValidationRules(std::move(rules));
  return v;
}

void Decide(const ProcessAnalyzerValidating& v, std::string_view title, const std::vector<std::string>& files,
            int64_t pid) {
  // Some working directories cannot be read.
  auto d = v.ValidatingProcTitleByRegex(title, files, [pid]() -> vx::Result<std::string> {
    if (pid % 13 == 7) return vx::Fail("readlink /proc/{}/cwd: no such file or directory", pid);
    return std::string("/var/www/site");
  });
  if (!d) return;
  if (d->rule.Action == kActionSkip && !d->path.empty()) std::abort();
  if (d->rule.Action != kActionSkip && d->rule.Action != kActionExtractPath) std::abort();
  if (d->rule.Action == kActionExtractPath && d->path.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;  // keep the run's output readable
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const auto fixed = NewValidator(LoadRules(vx::fuzz::kFixedRules).rules);
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);

  RulesLoad load = LoadRules(data);
  if (load.parseError && (!load.rules.empty() || load.noneCompiled)) std::abort();
  if (load.noneCompiled && !load.rules.empty()) std::abort();
  if (!load.rules.empty()) {
    for (const auto& r : load.rules) {
      if (!r.CompiledRegex) std::abort();
      nlohmann::ordered_json j = r;
      (void)j.dump();
    }
    const auto fuzzed = NewValidator(std::move(load.rules));
    for (std::string_view title : {"php /var/www/site/index.php", "lsphp:/home/u/public_html/index.php",
                                   "python3 ./run.py --x", "php-fpm: pool www", ""}) {
      Decide(*fuzzed, title, {}, 42);
      Decide(*fuzzed, title, kOpenFiles, 7);
    }
  }

  Decide(*fixed, data, {}, 42);
  Decide(*fixed, data, kOpenFiles, 7);
  Decide(*fixed, data, {}, 20);  // its working directory cannot be read
  // The same bytes as one exact argument, and as the arguments of each interpreter.
  const std::vector<std::string> argv = {"php", std::string(data)};
  for (auto i : {Interpreter::PhpCli, Interpreter::PhpCgi, Interpreter::Python}) {
    const Invocation inv = Interpret(i, argv);
    if (inv.runs == Invocation::Runs::Script && (inv.argIndex == 0 || inv.argIndex >= argv.size())) std::abort();
    (void)MakeCommandTitle(i, "/usr/bin/php8.2", argv);
  }
  (void)InterpreterOfName(data);
  (void)ProcessAnalyzerValidating::LsPhpFindPath(data, kOpenFiles);
  (void)ProcessAnalyzerValidating::LsPhpFindPath(data, {});
  return 0;
}
