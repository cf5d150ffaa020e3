#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "server/config.h"
#include "server/http/credentials.h"
#include "server/kept_upload.h"
#include "server/listener.h"
#include "server/login.h"
#include "server/login_checker.h"
#include "server/options.h"
#include "server/output.h"
#include "server/served_tree.h"
#include "server/sessions.h"
#include "server/tls_setup.h"

int main(int argc, char** argv) {
  namespace server = fsrv::server;
  if (const std::optional<int> status = server::handle_options(argc, argv)) return *status;
  // No core dump and no ptrace by the same user, for the whole server and its whole life:
  // its sessions hold passwords while they check them. Sessions alone would not do: a
  // tracer attached to the accept loop follows it into every session it forks, before
  // the session could shut it out, and the process that serves clients one at a time
  // (MAX_CLIENTS=1) would let a tracer attached between two sessions stay for the next.
  // Set here, before anything secret is read, the mark goes through fork to every
  // session from its first instruction on; it also keeps the TLS key out of core dumps.
  ::prctl(PR_SET_DUMPABLE, 0);
  // A client that goes away mid-send is a failed send, never the end of the server.
  std::signal(SIGPIPE, SIG_IGN);
  // An upload past the file size limit is a failed write, never the end of the server.
  std::signal(SIGXFSZ, SIG_IGN);
  std::optional<server::server_config> config = server::read_config();
  if (!config) return 255;
  server::check_password_file(config->password_file);
  // Before the served tree, the TLS key and the listening socket are opened: the checker
  // that reads the password file holds none of them.
  // The cookie key before the checker: the checker takes the fingerprints of password lines
  // under a key derived from it, the same in every server given the same key file.
  const std::string& key_file = config->http_cookie_key_file;
  fsrv::base::result<server::http::cookie_key> cookie_key =
      server::http::load_cookie_key(key_file.empty() ? nullptr : key_file.c_str());
  if (!cookie_key) {
    const fsrv::base::error& e = cookie_key.failure();
    server::trace("\nHTTP_COOKIE_KEY_FILE %s: %s%s%s\nExiting...\n", server::shown(key_file).c_str(),
                  e.call, *e.call ? ": " : "", *e.call ? std::strerror(e.code) : e.reason.c_str());
    return 255;
  }
  const unsigned cpus = std::max(std::thread::hardware_concurrency(), 1U);
  std::optional<server::login_checker> checker = server::login_checker::start(
      {config->password_file, config->failed_login_delay, std::min(cpus, config->max_clients),
       cookie_key->fingerprint_key()});
  if (!checker) return 255;
  std::optional<server::served_tree> tree = server::open_served_tree(*config);
  if (!tree) return 255;
  std::optional<fsrv::base::tls_context> tls = server::open_tls(*config);
  if (!tls) return 255;
  const server::server_context context{std::move(*config), std::move(*tree), std::move(*tls)};
  server::warn_if_uploads_cannot_be_kept(context.tree.root.get(),
                                         std::chrono::seconds(context.config.upload_resume_timeout));
  const fsrv::base::unique_fd listener =
      server::open_listener(context.config, server::listen_backlog(context.config));
  if (!listener) return 255;
  bool http_failed = false;
  const fsrv::base::unique_fd http_listener = server::open_http_listener(
      context.config, server::listen_backlog(context.config), http_failed);
  if (http_failed) return 255;
  return server::serve_clients(listener, context, *checker, {http_listener.get(), &*cookie_key});
}
