// A stand-in for the plain command runner under a namespace executor: it records every call and
// answers from a script, so operations built on host programs are tested without the programs.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bracken/exec/exec.h"
#include "bracken/ns/executor.h"

namespace tests::host {

class ScriptedRunner : public bracken::exec::ExecuteInterface {
 public:
  struct Call {
    std::string kind, binary;
    std::vector<std::string> envs, args;
    std::string stdinString;
    // The command line below nsenter: its namespace options left out.
    std::string Line() const {
      std::vector<std::string> rest;
      for (const auto& a : args) {
        if (rest.empty() && a.rfind("--", 0) == 0) continue;
        rest.push_back(a);
      }
      return fmt::format("{}", fmt::join(rest, " "));
    }
  };

  // Calls whose line starts with prefix get these answers in turn; the last one repeats. Later
  // rules are tried first. Unscripted calls succeed with no output.
  void Answer(std::string prefix, std::vector<bracken::exec::Output> outs) {
    std::lock_guard lk(mu_);
    rules_.insert(rules_.begin(), Rule{std::move(prefix), {outs.begin(), outs.end()}});
  }
  void Answer(std::string prefix, std::string output) { Answer(std::move(prefix), {{std::move(output), {}}}); }
  void Fail(std::string prefix, std::string text) {
    Answer(std::move(prefix), {{"", support::Error::New(std::move(text))}});
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.Line());
    return out;
  }
  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

  bracken::exec::Output Execute(const std::vector<std::string>& envs, const std::string& binary,
                                const std::vector<std::string>& args, support::Duration) const override {
    return record({"Execute", binary, envs, args, ""});
  }
  bracken::exec::Output ExecuteWithStdin(const std::string& binary, const std::vector<std::string>& args,
                                         const std::string& in, support::Duration) const override {
    return record({"ExecuteWithStdin", binary, {}, args, in});
  }
  bracken::exec::Output ExecuteWithStdinPipe(const std::string& binary, const std::vector<std::string>& args,
                                             const std::string& in, support::Duration) const override {
    return record({"ExecuteWithStdinPipe", binary, {}, args, in});
  }

 private:
  struct Rule {
    std::string prefix;
    std::deque<bracken::exec::Output> outs;
  };
  bracken::exec::Output record(Call c) const {
    std::lock_guard lk(mu_);
    std::string line = c.Line();
    calls_.push_back(std::move(c));
    for (auto& r : rules_) {
      if (line.rfind(r.prefix, 0) != 0 || r.outs.empty()) continue;
      auto out = r.outs.front();
      if (r.outs.size() > 1) r.outs.pop_front();
      return out;
    }
    return {};
  }
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
  mutable std::vector<Rule> rules_;
};

// A host namespace executor (/proc/1/ns, mnt ipc net) over a scripted runner.
inline std::shared_ptr<bracken::ns::Executor> ScriptedExecutor(const std::shared_ptr<ScriptedRunner>& runner) {
  return std::make_shared<bracken::ns::Executor>(std::vector<bracken::types::Namespace>{"mnt", "ipc", "net"},
                                                 "/proc/1/ns", runner);
}

}  // namespace tests::host
