#pragma once
// A throw-away certificate authority and a server certificate it signed, made in memory for a
// loopback fake: the client trusts `ca_pem` by constructor, never the system store.
#include <string>
#include <vector>

namespace ovik::fakes {

struct TestTls {
    std::string ca_pem;
    std::string cert_pem;  // the server's, signed by the CA
    std::string key_pem;   // the server's private key
};

// Names are DNS names or IP addresses written out ("127.0.0.1").
TestTls make_test_tls(const std::vector<std::string>& names = {"127.0.0.1"});

}  // namespace ovik::fakes
