// The phone server's certificate files: made once, reused for the same addresses in the same
// order, remade otherwise; its names, validity and fingerprint.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/cert_fingerprint.hpp"
#include "remote/serving/remote_tls.hpp"
#include "support/temp_folder.hpp"

namespace ovik::test {
namespace {

std::string run(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::unique_ptr<X509, decltype(&X509_free)> parse(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

std::vector<std::string> alt_names(const std::string& pem) {
    auto cert = parse(pem);
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                               ASN1_STRING_length(g->d.dNSName)));
        } else if (g->type == GEN_IPADD) {
            char text[INET6_ADDRSTRLEN] = {};
            const int len = ASN1_STRING_length(g->d.iPAddress);
            ::inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), text, sizeof text);
            out.push_back(std::string("IP:") + text);
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

class RemoteCert : public ::testing::Test {
protected:
    std::string dir() const { return tmp / "remote"; }
    remote::RemotePem material(const std::vector<std::string>& names, bool regenerate = false) {
        return remote::remote_tls_material(dir(), names, regenerate, std::string("desk-01"));
    }
    TempFolder tmp;
};

TEST_F(RemoteCert, WrittenOnceAndReusedForTheSameAddresses) {
    const auto first = material({"192.168.1.20", "100.101.102.103"});
    EXPECT_EQ(read_file(dir() + "/remote-cert.for"), "192.168.1.20,100.101.102.103");
    EXPECT_EQ(read_file(dir() + "/remote-cert.pem"), first.cert_pem);
    EXPECT_NE(first.key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);  // PKCS #8
    struct stat st {};
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir() + "/remote-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(alt_names(first.cert_pem),
              (std::vector<std::string>{"DNS:localhost", "IP:192.168.1.20", "IP:100.101.102.103", "DNS:desk-01"}));

    EXPECT_EQ(material({"192.168.1.20", "100.101.102.103"}).cert_pem, first.cert_pem);
    write_file(dir() + "/remote-cert.for", "192.168.1.20,100.101.102.103\n");
    EXPECT_EQ(material({"192.168.1.20", "100.101.102.103"}).cert_pem, first.cert_pem);

    struct Case {
        std::vector<std::string> names;
        bool regenerate;
    };
    const Case remade[] = {{{"100.101.102.103", "192.168.1.20"}, false},
                           {{"100.101.102.103", "192.168.1.20", "10.0.0.5"}, false},
                           {{"100.101.102.103", "192.168.1.20", "10.0.0.5"}, true}};
    std::string last = first.cert_pem;
    for (const auto& c : remade) {
        const auto next = material(c.names, c.regenerate);
        EXPECT_NE(core::cert_fingerprint(next.cert_pem), core::cert_fingerprint(last));
        last = next.cert_pem;
    }
    write_file(dir() + "/remote-key.pem", "\xff\xfe");
    EXPECT_NE(material({"100.101.102.103", "192.168.1.20", "10.0.0.5"}).cert_pem, last);
}

TEST_F(RemoteCert, NamesValidityAndTheFingerprintOpensslShows) {
    const auto pem = remote::remote_make_cert({}, std::nullopt);
    EXPECT_EQ(alt_names(pem.cert_pem), std::vector<std::string>{"DNS:localhost"});
    auto cert = parse(pem.cert_pem);
    ASN1_TIME* from = ASN1_TIME_new();
    ASN1_TIME* to = ASN1_TIME_new();
    ASN1_TIME_set_string_X509(from, "19750101000000Z");
    ASN1_TIME_set_string_X509(to, "40960101000000Z");
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert.get()), from), 0);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert.get()), to), 0);
    ASN1_TIME_free(from);
    ASN1_TIME_free(to);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

    write_file(tmp / "c.pem", pem.cert_pem);
    std::string shown = run("openssl x509 -noout -fingerprint -sha256 -in " + (tmp / "c.pem"));
    shown = shown.substr(shown.find('=') + 1);
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    const std::string fp = core::cert_fingerprint(pem.cert_pem);
    EXPECT_EQ(fp, shown);
    EXPECT_EQ(fp.size(), 95u);
}

TEST(RemoteTlsConfig, RefusesAKeyThatIsNotTheCertificates) {
    const auto a = remote::remote_make_cert({}, std::nullopt);
    const auto b = remote::remote_make_cert({}, std::nullopt);
    EXPECT_NO_THROW(remote::remote_server_tls(a));
    EXPECT_ANY_THROW(remote::remote_server_tls({a.cert_pem, b.key_pem}));
    EXPECT_ANY_THROW(remote::remote_server_tls({a.cert_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}));
}

}  // namespace
}  // namespace ovik::test
