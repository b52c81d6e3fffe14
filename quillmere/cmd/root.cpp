/*
 * Assembles the command tree and runs it on the process arguments. Building the tree reads the
 * environment defaults; the parser then writes the flags into function-local statics, the
 * initialize hook looks for a configuration file, the pre-run step sets up logging, and the chosen
 * command runs last. Those statics outlive the tree, so the pointers registered with the flags
 * stay valid. The lookup only reports a file that exists and parses.
 */
#include "quillmere/cmd/root.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "quillmere/pkg/utils/env.h"
#include "support/file.h"
#include "support/json.h"
#include "support/log.h"

namespace quillmere::cmd {

#ifndef QM_VERSION
#define QM_VERSION "dev"
#endif
#ifndef QM_GIT_COMMIT
#define QM_GIT_COMMIT "unknown"
#endif
// The extern declarations in root.h give these constants external linkage; a plain const at
// namespace scope would be local to this file, and the version command could not link to it.
const std::string AppVersion = QM_VERSION;
const std::string GitCommit = QM_GIT_COMMIT;

namespace {

// Root flag values, written once by the parser.
struct RootFlags {
  std::string cfgFile;
  bool debug = false;
  bool trace = false;
};
RootFlags& rootFlags() {
  static RootFlags f;
  return f;
}

// The configuration file is at most this large; a bigger one counts as unreadable.
constexpr size_t kMaxConfigBytes = 16 << 20;

support::Result<std::string> homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
  // entry's strings live in buf, hence the copy on return.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir) {
    return std::string(res->pw_dir);
  }
  return support::Error::New("$HOME is not defined");
}

// A dot counts only within the last path component: "/etc/app.d/config" has no extension, while
// "/home/u/.fieldpack-utils.yaml" gives "yaml".
std::string extensionOf(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
}

// The formats that the configuration reader understands, in lookup order.
const char* const kConfigExtensions[] = {"json", "toml", "yaml", "yml"};

bool readable(const std::string& path, const std::string& ext) {
  auto read = support::ReadRegularFile(path, kMaxConfigBytes);
  if (!read.ok()) return false;
  const std::string& data = *read;
  try {
    // Empty text is not valid JSON, so an empty file is checked as an empty object instead.
    if (ext == "json") return support::json::Parse(data.empty() ? "{}" : data).ok();
    if (ext == "toml") {
      (void)toml::parse(data);
      return true;
    }
    if (ext == "yaml" || ext == "yml") {
      (void)YAML::Load(data);
      return true;
    }
  } catch (const std::exception&) {
    return false;
  }
  return false;
}

bool isRegularFile(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

void initConfig(const std::string& cfgFile) {
  std::string path;
  if (!cfgFile.empty()) {
    path = cfgFile;
  } else {
    auto home = homeDir();
    if (!home.ok()) {
      std::fprintf(stderr, "Error: %s\n", home.error().Text().c_str());
      std::exit(1);
    }
    // The first candidate that exists ends the search, even if it later fails to parse: with both
    // a .json and a .yaml file present, only the .json one is considered.
    for (const char* ext : kConfigExtensions) {
      std::string candidate = *home + "/.fieldpack-utils." + ext;
      if (isRegularFile(candidate)) {
        path = candidate;
        break;
      }
    }
  }
  if (path.empty()) return;
  std::string ext = extensionOf(path);
  bool known = false;
  for (const char* e : kConfigExtensions) known = known || ext == e;
  if (!known || !readable(path, ext)) return;
  std::fprintf(stderr, "Using config file: %s\n", path.c_str());
}

// Empty fields are kept: "a,,b" gives "a", "" and "b". An unset variable gives an empty list, but
// one set to the empty string gives a list holding one empty string.
std::vector<std::string> getEnvStringSlice(const std::string& name) {
  std::vector<std::string> out;
  const char* v = std::getenv(name.c_str());
  if (!v) return out;
  std::string_view s = v;
  for (;;) {
    auto comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

support::Duration parseDurationString(const std::string& text) {
  if (text.empty()) return support::Duration(0);
  auto d = support::ParseDuration(text);
  return d.ok() ? *d : support::Duration(0);
}

manager::FieldpackManager& Manager() {
  static manager::FieldpackManager m;
  return m;
}

std::unique_ptr<Command> NewManagerCommand();
std::unique_ptr<Command> NewVersionCommand();

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>();
  root->Use = "quillmere";
  root->Short = "Fieldpack utilities";
  root->Long = "Fieldpack utilities";

  root->AddCommand(NewManagerCommand());

  auto& f = rootFlags();
  auto& pf = root->PersistentFlags();
  pf.String(&f.cfgFile, "config", "", "config file (default is $HOME/.fieldpack-utils.yaml)");
  pf.Bool(&f.debug, "debug", utils::EnvGetBool("FIELDPACK_DEBUG", false), "set logging level to debug");
  pf.Bool(&f.trace, "trace", utils::EnvGetBool("FIELDPACK_TRACE", false), "set logging level to trace");
  // The path is read inside the hook, after parsing; passing it in while the tree is built would
  // fix it at the empty default.
  root->OnInitialize([] { initConfig(rootFlags().cfgFile); });
  root->PersistentPreRun = [](Command&, const std::vector<std::string>&) {
    auto& log = support::log::Std();
    log.SetOutput(stdout);
    if (rootFlags().debug) log.SetLevel(support::log::Level::Debug);
    // Tested after debug, so trace wins when both flags are set.
    if (rootFlags().trace) log.SetLevel(support::log::Level::Trace);
  };

  if (auto sim = NewSimulatorCommand()) root->AddCommand(std::move(sim));
  root->AddCommand(NewVersionCommand());
  return root;
}

void Execute(int argc, char** argv) {
  auto root = NewRootCommand();
  // With argc of 0 the range starts at argv itself and is empty; skipping one entry would put its
  // start past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto err = root->Execute(args)) {
    std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
    std::exit(1);
  }
}

}  // namespace quillmere::cmd
