// The quillmere command tree: the root with its persistent flags and configuration-file lookup,
// `manager`, `version`, and the place where `simulator` hangs itself in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quillmere/cmd/command.h"
#include "quillmere/pkg/manager/manager.h"

namespace quillmere::cmd {

// Build-time values: the release's version and its source revision.
extern const std::string AppVersion;
extern const std::string GitCommit;

// Runs the command tree on the process arguments; a command line that cannot be run ends the
// process with status 1 after "Error: <message>" on standard error.
void Execute(int argc, char** argv);

// The one collection manager of the process, filled by the `manager` flags.
manager::FieldpackManager& Manager();

// The tree as the process builds it at start, reading the flags' environment defaults.
std::unique_ptr<Command> NewRootCommand();

// The `simulator` command, or none in a build without the simulator.
std::unique_ptr<Command> NewSimulatorCommand();

// Command-line helpers with the environment defaults of the `manager` flags.
std::vector<std::string> getEnvStringSlice(const std::string& name);
support::Duration parseDurationString(const std::string& text);

// Looks up and announces the configuration file; no setting is taken from it.
void initConfig(const std::string& cfgFile);

}  // namespace quillmere::cmd
