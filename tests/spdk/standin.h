// Test helper: runs the stand-in SPDK target (spdk_target.py) on a private socket path and reads
// back the requests it recorded and its counters.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace spdktest {

// Starts the Python target as a child process in a fresh temporary directory and talks to it
// through files there: the RPC socket, a record of received requests and a control socket. The
// constructor returns once the RPC socket exists, so a client can connect straight away. The
// destructor ends and reaps the child before it deletes the directory. A counter remembers how
// many recorded requests were already handed out.
class StandIn {
 public:
  // extraArgs go to the script (--fault ..., --state FILE).
  explicit StandIn(std::vector<std::string> extraArgs = {}) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/spdk-standin-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    const char* src = std::getenv("QM_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/spdk/spdk_target.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, "--socket", Socket(), "--record", dir_ + "/record",
                                     "--control", dir_ + "/control"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      // execv takes plain pointers and a closing null. They point into the strings of args, which
      // must not change from here on.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Waits at most 200 times 25 ms, which is 5 seconds.
    for (int i = 0; i < 200 && !std::filesystem::exists(Socket()); i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!std::filesystem::exists(Socket())) throw std::runtime_error("stand-in target did not start");
  }
  ~StandIn() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  std::string Socket() const { return dir_ + "/spdk.sock"; }
  std::string Dir() const { return dir_; }

  // Every request recorded so far, each exactly as sent.
  std::vector<std::string> Requests() const {
    std::ifstream f(dir_ + "/record", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> out;
    size_t start = 0, end;
    // Requests are indented, so a brace at the start of a line closes a whole request and not a
    // nested object. A last request that is still being written has no such end yet and is left
    // for a later read.
    while ((end = all.find("\n}\n", start)) != std::string::npos) {
      out.push_back(all.substr(start, end + 3 - start));
      start = end + 3;
    }
    return out;
  }
  // Requests recorded since the last call.
  std::vector<std::string> NewRequests() {
    auto all = Requests();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return out;
  }

  // One command on the control socket, and its answer.
  nlohmann::json Control(const nlohmann::json& cmd) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir_ + "/control";
    // One byte is kept back, so the zeroed address still ends in a null.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("control connect");
    }
    // Commands and answers are one line each, and the newline marks the end in both directions.
    std::string line = cmd.dump() + "\n";
    (void)!::write(fd, line.data(), line.size());
    std::string answer;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
    ::close(fd);
    return nlohmann::json::parse(answer);
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  size_t seen_ = 0;
};

}  // namespace spdktest
