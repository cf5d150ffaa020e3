#pragma once

#include <optional>
#include <string>

#include "protocol/connection.h"
#include "support/harness.h"

namespace fsrv::test {

// A certificate authority of a test's own and the certificates it signs, made with the
// openssl command (EC P-256 keys, quick to make) in a directory of the test.
class test_pki {
 public:
  // Makes the authority: ca.pem and ca.key in dir. ok() tells whether it worked.
  explicit test_pki(const temp_dir& dir);
  bool ok() const { return ok_; }

  // Writes NAME.pem and NAME.key: a certificate for the IPv4 address ip, signed by the
  // authority and valid for days (0: it expires within the second).
  bool issue(const std::string& name, const std::string& ip, int days = 2) const;
  // The same for the names of an openssl subjectAltName list ("DNS:files.test,IP:::1"),
  // the first of them its common name too.
  bool issue_for_names(const std::string& name, const std::string& alt_names, int days = 2) const;
  // Writes NAME.pem and NAME.key: a self-signed certificate for ip, of no authority.
  bool issue_self_signed(const std::string& name, const std::string& ip) const;

  // The server's configuration lines that have it use NAME.pem and NAME.key.
  std::string settings(const std::string& name) const {
    return "TLS_CERT=" + cert(name) + "\nTLS_KEY=" + key(name) + "\n";
  }

  std::string ca() const { return dir_ / "ca.pem"; }
  std::string cert(const std::string& name) const { return dir_ / (name + ".pem"); }
  std::string key(const std::string& name) const { return dir_ / (name + ".key"); }

 private:
  bool openssl(const std::vector<std::string>& args) const;

  const temp_dir& dir_;
  bool ok_ = false;
};

// A TLS client of the test's own on 127.0.0.1:port, trusting the authority in the file
// ca: connected and through its handshake, or nullopt with the reason.
std::optional<protocol::connection> tls_connect(const std::string& ca, std::string& reason,
                                                const std::string& host = "127.0.0.1",
                                                std::uint16_t port = 15001);

// Sends request over conn; true when the server answers it with "<SUC>".
bool accepted(protocol::connection& conn, std::string_view request);

}  // namespace fsrv::test
