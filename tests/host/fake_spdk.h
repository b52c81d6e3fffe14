// Starts tests/host/fake_spdk.py on a socket of a temporary folder and stops it by its pid.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/process.h"
#include "tests/testsupport/tempdir.h"

namespace tests::host {

class FakeSpdk {
 public:
  FakeSpdk() {
    const char* src = std::getenv("QM_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/host/fake_spdk.py";
    auto r = support::Run({.program = "python3", .args = {script, Socket(), Log()}, .timeout = std::chrono::milliseconds(1)});
    pid_ = r.pid;
    // Up to 30 s for the socket to appear: the interpreter starts slowly on a loaded machine.
    for (int i = 0; i < 3000 && access(Socket().c_str(), F_OK) != 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FakeSpdk() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  FakeSpdk(const FakeSpdk&) = delete;
  FakeSpdk& operator=(const FakeSpdk&) = delete;

  std::string Socket() const { return dir_ / "spdk.sock"; }
  std::string Log() const { return dir_ / "requests.log"; }
  // The requests so far, one compact JSON line each.
  std::string Requests() const {
    std::ifstream in(Log());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Running() const { return pid_ > 0 && access(Socket().c_str(), F_OK) == 0; }

 private:
  TempDir dir_;
  int pid_ = 0;
};

}  // namespace tests::host
