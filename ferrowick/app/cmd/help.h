// Help texts generated from the command records.
#pragma once

#include <cstdio>
#include <string>

#include "ferrowick/app/cmd/command.h"

namespace ferrowick::cmd {

// The application's help: its commands with their aliases, in declaration order, and its global
// flags.
void WriteAppHelp(FILE* out, const App& app, const std::string& prog);
// A group's or a sub-command's help; path holds the words that selected it.
void WriteCommandHelp(FILE* out, const Command& cmd, const std::string& path);

// One flag as the help lists it: "--timeout value, -t value".
std::string FlagSynopsis(const Flag& f);

}  // namespace ferrowick::cmd
