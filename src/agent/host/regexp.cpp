#include "agent/host/regexp.h"

#include <re2/re2.h>

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "log/logger.h"

namespace agent::host {

namespace {

struct Cache {
  std::shared_mutex mu;
  // nullptr marks a pattern that failed to compile.
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> compiled;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::shared_ptr<const re2::RE2> compiled(const std::string& pattern) {
  auto& c = cache();
  {
    std::shared_lock lk(c.mu);
    auto it = c.compiled.find(pattern);
    if (it != c.compiled.end()) return it->second;
  }
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  std::shared_ptr<const re2::RE2> value = re->ok() ? re : nullptr;
  std::unique_lock lk(c.mu);
  // Patterns come from the configuration only; a reload may bring new ones, so bound the table.
  if (c.compiled.size() >= 4096) c.compiled.clear();
  auto [it, inserted] = c.compiled.emplace(pattern, value);
  if (inserted && !value)
    logging::ERROR("[sys][CheckRegexpList] invalid pattern, it never matches:", pattern, re->error());
  return it->second;
}

}  // namespace

bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool white) {
  for (const auto& p : patterns) {
    auto re = compiled(p);
    if (re && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re)) return white;
  }
  return !white;
}

}  // namespace agent::host
