#pragma once

// The real client run by a test as a script runs it: commands after the address, its
// credentials from the environment, its standard input a pipe that holds what the test
// gives and then ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace fsrv::test {

// The environment a run gets: FSRV_USER and FSRV_PASSWORD, each set or unset.
struct credentials_env {
  std::optional<std::string> user = "alice";
  std::optional<std::string> password = "secret";
};

struct run_outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// The real client in a working directory of its own, with standard input a pipe that
// holds input and then ends.
class script_client {
 public:
  // binary: another build of the client program (empty: the client's own).
  explicit script_client(std::string binary = {})
      : binary_(binary.empty() ? client_binary() : std::move(binary)) {
    std::filesystem::create_directory(cwd());
  }
  std::string cwd() const { return dir_ / "cwd"; }
  std::string local(std::string_view name) const { return cwd() + "/" + std::string(name); }
  const temp_dir& dir() const { return dir_; }

  // Runs the client with args after the program's name, its environment as env says and
  // input on its standard input; waits up to 30 seconds for its end. in_child, when given,
  // runs in the child first (the client is not started when it returns false).
  run_outcome run(const std::vector<std::string>& args, const credentials_env& env = {},
                  std::string_view input = {}, const std::function<bool()>& in_child = {});
  // The same client started, for a test that looks at it while it runs: its output and
  // error output go to out() and err().
  std::unique_ptr<child_process> start(const std::vector<std::string>& args,
                                       const credentials_env& env = {},
                                       const std::function<bool()>& in_child = {});
  std::string out() const { return read_text(dir_ / "out"); }
  std::string err() const { return read_text(dir_ / "err"); }

 private:
  std::string binary_;
  temp_dir dir_;
};

}  // namespace fsrv::test
