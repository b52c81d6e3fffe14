/*
 * Builds nsenter command lines and hands them to a plain command runner, which starts the process
 * and applies the deadline. The three Execute forms differ in how standard input is fed and share
 * prepareCommandArgs, which puts namespace options and environment settings ahead of the program.
 * The LUKS helpers assemble cryptsetup arguments and go through Cryptsetup or
 * CryptsetupWithPassphrase, both of which end in ExecuteWithStdin. NewNamespaceExecutor finds the
 * namespace folder and probes nsenter before it builds an Executor.
 */
#include "bracken/ns/executor.h"

#include <chrono>
#include <filesystem>

#include "bracken/proc/proc.h"

namespace bracken::ns {
namespace {

const std::string kNsenter = "nsenter";
const std::string kCryptsetup = "cryptsetup";

}  // namespace

Executor::Executor(std::vector<types::Namespace> namespaces, std::string nsDirectory,
                   std::shared_ptr<const exec::ExecuteInterface> executor)
    : namespaces_(std::move(namespaces)), nsDirectory_(std::move(nsDirectory)), executor_(std::move(executor)) {}

// With nsDirectory /proc/1/ns, the mount and net namespaces, envs {"A=1"} and the command ls -l,
// the result is --mount=/proc/1/ns/mnt --net=/proc/1/ns/net env A=1 ls -l. The options must come
// first, because nsenter takes the first word that is not an option as the program. A namespace
// other than ipc, mnt or net adds no option and raises no error.
std::vector<std::string> Executor::prepareCommandArgs(const std::string& binary, const std::vector<std::string>& args,
                                                      const std::vector<std::string>& envs) const {
  std::vector<std::string> out;
  for (const auto& n : namespaces_) {
    std::string path = (std::filesystem::path(nsDirectory_) / n.String()).lexically_normal().string();
    if (n == types::NamespaceIpc) {
      out.push_back("--ipc=" + path);
    } else if (n == types::NamespaceMnt) {
      out.push_back("--mount=" + path);
    } else if (n == types::NamespaceNet) {
      out.push_back("--net=" + path);
    }
  }
  if (!envs.empty()) {
    out.push_back("env");
    out.insert(out.end(), envs.begin(), envs.end());
  }
  out.push_back(binary);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

exec::Output Executor::Execute(const std::vector<std::string>& envs, const std::string& binary,
                               const std::vector<std::string>& args, support::Duration timeout) const {
  // The runner gets no environment additions: envs are already in the argument list, so they reach
  // the program through env and leave nsenter's own environment alone.
  return executor_->Execute({}, kNsenter, prepareCommandArgs(binary, args, envs), timeout);
}

exec::Output Executor::ExecuteWithStdin(const std::vector<std::string>& envs, const std::string& binary,
                                        const std::vector<std::string>& args, const std::string& stdinString,
                                        support::Duration timeout) const {
  // With exec::Executor as the runner, the stdin forms have no unlimited wait: a time-out of zero
  // or below, NoTimeout (-1) included, returns a time-out error at once while the program runs on.
  // The LUKS helpers inherit this.
  return executor_->ExecuteWithStdin(kNsenter, prepareCommandArgs(binary, args, envs), stdinString, timeout);
}

exec::Output Executor::ExecuteWithStdinPipe(const std::vector<std::string>& envs, const std::string& binary,
                                            const std::vector<std::string>& args, const std::string& stdinString,
                                            support::Duration timeout) const {
  return executor_->ExecuteWithStdinPipe(kNsenter, prepareCommandArgs(binary, args, envs), stdinString, timeout);
}

exec::Output Executor::LuksOpen(const std::string& volume, const std::string& devicePath,
                                const std::string& passphrase, support::Duration timeout) const {
  return CryptsetupWithPassphrase(passphrase, {"luksOpen", devicePath, volume, "-d", "-"}, timeout);
}

exec::Output Executor::LuksClose(const std::string& volume, support::Duration timeout) const {
  return Cryptsetup({"luksClose", volume}, timeout);
}

exec::Output Executor::LuksFormat(const std::string& devicePath, const std::string& passphrase,
                                  const std::string& keyCipher, const std::string& keyHash, const std::string& keySize,
                                  const std::string& pbkdf, support::Duration timeout) const {
  // -q suppresses the confirmation question, which could not be answered because standard input
  // carries the passphrase.
  return CryptsetupWithPassphrase(passphrase,
                                  {"-q", "luksFormat", "--type", "luks2", "--cipher", keyCipher, "--hash", keyHash,
                                   "--key-size", keySize, "--pbkdf", pbkdf, devicePath, "-d", "-"},
                                  timeout);
}

exec::Output Executor::LuksResize(const std::string& volume, const std::string& passphrase,
                                  support::Duration timeout) const {
  return CryptsetupWithPassphrase(passphrase, {"resize", volume}, timeout);
}

exec::Output Executor::LuksStatus(const std::string& volume, support::Duration timeout) const {
  // A non-zero exit from cryptsetup comes back as an error with empty output, since exec::Executor
  // returns output under a deadline only on success.
  return Cryptsetup({"status", volume}, timeout);
}

support::Result<bool> Executor::IsLuks(const std::string& devicePath, support::Duration timeout) const {
  auto r = Cryptsetup({"isLuks", devicePath}, timeout);
  if (!r.err) return true;
  // The runner wraps the exit status, so As finds it inside the error. Exit code 1 gives false;
  // another code, or a time-out, is returned as an error.
  if (auto st = r.err.As<support::ExitStatus>(); st && st->code == 1) return false;
  return r.err;
}

exec::Output Executor::Cryptsetup(const std::vector<std::string>& args, support::Duration timeout) const {
  // The empty text puts standard input on the null device, so cryptsetup cannot wait for typed
  // input.
  return ExecuteWithStdin({}, kCryptsetup, args, "", timeout);
}

exec::Output Executor::CryptsetupWithPassphrase(const std::string& passphrase, const std::vector<std::string>& args,
                                                support::Duration timeout) const {
  // The passphrase stays out of args because the runner copies the full argument list into its
  // error texts. An empty passphrase means the null device, as in Cryptsetup.
  return ExecuteWithStdin({}, kCryptsetup, args, passphrase, timeout);
}

support::Result<std::shared_ptr<Executor>> NewNamespaceExecutor(const std::string& processName,
                                                                 const std::string& procDirectory,
                                                                 const std::vector<types::Namespace>& namespaces) {
  auto nsDirectory = proc::GetProcessNamespaceDirectory(processName, procDirectory);
  if (!nsDirectory) return nsDirectory.error();
  auto runner = std::make_shared<exec::Executor>();
  // -V only prints the version, so the probe enters no namespace; it shows that nsenter starts,
  // not that the namespaces can be joined.
  auto probe = runner->Execute({}, kNsenter, {"-V"}, std::chrono::seconds(60));
  if (probe.err) return support::Error::Wrap("cannot find nsenter for namespace switching", probe.err);
  return std::make_shared<Executor>(namespaces, *nsDirectory, runner);
}

}  // namespace bracken::ns
