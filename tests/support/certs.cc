/*
 * Makes short-lived certificates by running the openssl command, and opens TLS connections that
 * trust a given authority. The constructor creates the authority's key and certificate, and the
 * calls that issue signed certificates read both, so they need it to have worked. The directory is
 * kept by reference and must outlive the object.
 */
#include "support/certs.h"

#include "base/net.h"
#include "base/tls.h"

namespace fsrv::test {

namespace {

// -nodes leaves the private key unencrypted, so openssl does not ask for a passphrase.
const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                         "-nodes"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

test_pki::test_pki(const temp_dir& dir) : dir_(dir) {
  ok_ = openssl(joined({"req", "-x509"}, joined(ec_key, {"-keyout", dir_ / "ca.key", "-out", ca(),
                                                        "-subj", "/CN=fsrv test authority",
                                                        "-days", "2"})));
}

// Success is exit status 0 within 20 seconds. Standard input is closed first, so a command that
// asks a question meets end of input instead of waiting for an answer.
bool test_pki::openssl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  child_process run(argv, dir_.path().string(), dir_ / "openssl.out", dir_ / "openssl.err");
  run.close_stdin();
  return run.wait_exit(milliseconds(20000)) == 0;
}

bool test_pki::issue(const std::string& name, const std::string& ip, int days) const {
  return issue_for_names(name, "IP:" + ip, days);
}

bool test_pki::issue_for_names(const std::string& name, const std::string& alt_names,
                               int days) const {
  const std::string request = dir_ / (name + ".csr");
  const std::string extensions = dir_ / (name + ".ext");
  write_text(extensions, "subjectAltName=" + alt_names + "\n");
  // With "DNS:files.test,IP:::1", first is "DNS:files.test" and the common name "files.test".
  // Cutting at the first colon only keeps an IPv6 address whole: "IP:::1" gives "::1". Without a
  // comma the whole list is taken.
  const std::string first = alt_names.substr(0, alt_names.find(','));
  const std::string common_name = first.substr(first.find(':') + 1);
  // The signing step reads the request that the first step writes, and is skipped if that one
  // fails. The alternative names come from the extension file at signing, not from the request.
  return openssl(joined({"req"}, joined(ec_key, {"-keyout", key(name), "-out", request, "-subj",
                                                 "/CN=" + common_name}))) &&
         openssl({"x509", "-req", "-in", request, "-CA", ca(), "-CAkey", dir_ / "ca.key",
                  "-CAcreateserial", "-out", cert(name), "-days", std::to_string(days),
                  "-extfile", extensions});
}

bool test_pki::issue_self_signed(const std::string& name, const std::string& ip) const {
  return openssl(joined({"req", "-x509"},
                        joined(ec_key, {"-keyout", key(name), "-out", cert(name), "-subj",
                                        "/CN=" + ip, "-days", "2", "-addext",
                                        "subjectAltName=IP:" + ip})));
}

std::optional<protocol::connection> tls_connect(const std::string& ca, std::string& reason,
                                                const std::string& host, std::uint16_t port) {
  const base::result<base::tls_context, base::tls_context_error> ctx = base::make_client_tls(ca);
  if (!ctx) {
    reason = ctx.failure().cause.reason;
    return std::nullopt;
  }
  protocol::connection conn(connect_loopback(port));
  // Sends go out at once, as the real client's do: no request waits for an acknowledgement.
  if (conn.open()) static_cast<void>(base::tune_connection(conn.fd()));
  if (!conn.open()) return std::nullopt;
  if (const base::result<void> secured = conn.secure_as_client(ctx->get(), host, 5000); !secured) {
    reason = secured.failure().reason;
    return std::nullopt;
  }
  return conn;
}

// A failed send returns false without waiting for a reply.
bool accepted(protocol::connection& conn, std::string_view request) {
  return conn.send_all(request) && conn.read_reply().kind == protocol::reply_kind::suc;
}

}  // namespace fsrv::test
