#include "support/script_client.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace fsrv::test {

using namespace std::chrono_literals;

std::unique_ptr<child_process> script_client::start(const std::vector<std::string>& args,
                                                    const credentials_env& env,
                                                    const std::function<bool()>& in_child) {
  std::filesystem::remove(dir_ / "out");
  std::filesystem::remove(dir_ / "err");
  std::vector<std::string> argv{binary_};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<child_process>(
      [&argv, &env, &in_child] {
        if (in_child && !in_child()) return 127;
        for (const auto& [name, value] : {std::pair{"FSRV_USER", env.user},
                                          std::pair{"FSRV_PASSWORD", env.password}}) {
          if (value)
            ::setenv(name, value->c_str(), 1);
          else
            ::unsetenv(name);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        return 127;
      },
      cwd(), dir_ / "out", dir_ / "err");
}

run_outcome script_client::run(const std::vector<std::string>& args, const credentials_env& env,
                               std::string_view input, const std::function<bool()>& in_child) {
  const std::unique_ptr<child_process> client = start(args, env, in_child);
  client->write_stdin(input);
  client->close_stdin();
  run_outcome o;
  o.status = client->wait_exit(30000ms);
  o.out = read_text(dir_ / "out");
  o.err = read_text(dir_ / "err");
  return o;
}

}  // namespace fsrv::test
