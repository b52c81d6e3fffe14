// Running host programs inside the namespaces of a host process: every program is wrapped in an
// nsenter command line, so a ferrowick inside a container acts on the host's devices and files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bracken/exec/exec.h"
#include "bracken/types/types.h"
#include "support/duration.h"
#include "support/error.h"

namespace bracken::ns {

class Executor {
 public:
  // nsDirectory is the target process's namespace folder, such as /proc/1/ns.
  Executor(std::vector<types::Namespace> namespaces, std::string nsDirectory,
           std::shared_ptr<const exec::ExecuteInterface> executor);

  // envs go onto the nsenter line after "env"; nsenter itself runs with our environment.
  exec::Output Execute(const std::vector<std::string>& envs, const std::string& binary,
                       const std::vector<std::string>& args, support::Duration timeout) const;
  exec::Output ExecuteWithStdin(const std::vector<std::string>& envs, const std::string& binary,
                                const std::vector<std::string>& args, const std::string& stdinString,
                                support::Duration timeout) const;
  exec::Output ExecuteWithStdinPipe(const std::vector<std::string>& envs, const std::string& binary,
                                    const std::vector<std::string>& args, const std::string& stdinString,
                                    support::Duration timeout) const;

  // The nsenter argument list: one option per known namespace, "env" and envs when given, then the
  // program and its arguments.
  std::vector<std::string> prepareCommandArgs(const std::string& binary, const std::vector<std::string>& args,
                                              const std::vector<std::string>& envs) const;

  // cryptsetup in the target namespaces. Passphrases travel on standard input only ("-d -").
  exec::Output LuksOpen(const std::string& volume, const std::string& devicePath, const std::string& passphrase,
                        support::Duration timeout) const;
  exec::Output LuksClose(const std::string& volume, support::Duration timeout) const;
  exec::Output LuksFormat(const std::string& devicePath, const std::string& passphrase, const std::string& keyCipher,
                          const std::string& keyHash, const std::string& keySize, const std::string& pbkdf,
                          support::Duration timeout) const;
  exec::Output LuksResize(const std::string& volume, const std::string& passphrase, support::Duration timeout) const;
  exec::Output LuksStatus(const std::string& volume, support::Duration timeout) const;
  // False without error when cryptsetup says the device is not LUKS (exit code 1).
  support::Result<bool> IsLuks(const std::string& devicePath, support::Duration timeout) const;
  exec::Output Cryptsetup(const std::vector<std::string>& args, support::Duration timeout) const;
  exec::Output CryptsetupWithPassphrase(const std::string& passphrase, const std::vector<std::string>& args,
                                        support::Duration timeout) const;

  const std::vector<types::Namespace>& namespaces() const { return namespaces_; }
  const std::string& nsDirectory() const { return nsDirectory_; }

 private:
  std::vector<types::Namespace> namespaces_;
  std::string nsDirectory_;
  std::shared_ptr<const exec::ExecuteInterface> executor_;
};

// The namespace folder of processName under procDirectory (the host namespace process when the
// name is empty), after checking that nsenter can be run at all.
support::Result<std::shared_ptr<Executor>> NewNamespaceExecutor(const std::string& processName,
                                                                 const std::string& procDirectory,
                                                                 const std::vector<types::Namespace>& namespaces);

}  // namespace bracken::ns
