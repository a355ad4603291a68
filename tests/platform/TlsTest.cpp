#include "platform/TlsUnit.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#if __has_include(<openssl/ssl.h>)
#include <openssl/ssl.h>
#define TLS_TEST_WITH_OPENSSL 1
#endif

namespace {

// Certificates of fixed times (made once with the openssl command), so that a time table holds for ever:
// a CA valid 2020-01-01 to 2045-01-01 and a host certificate for 127.0.0.1 that it signed, valid 2024-01-01
// to 2040-01-01 (UTC), with the host's key.
const char TestCA[] = "-----BEGIN CERTIFICATE-----\n"
                      "MIIBdTCCARygAwIBAgICEAAwCgYIKoZIzj0EAwIwIjEQMA4GA1UEAwwHVGVzdCBD\n"
                      "QTEOMAwGA1UECgwFSG90ZWwwHhcNMjAwMTAxMDAwMDAwWhcNNDUwMTAxMDAwMDAw\n"
                      "WjAiMRAwDgYDVQQDDAdUZXN0IENBMQ4wDAYDVQQKDAVIb3RlbDBZMBMGByqGSM49\n"
                      "AgEGCCqGSM49AwEHA0IABIJMhtEPVLfgm/HwnNNRKh8ftJatYuwxgsqY/388svPP\n"
                      "rP59uAs3lkf4hrdlfFk44bzGCsq7VREUWj3JplRhwLWjQjBAMA8GA1UdEwEB/wQF\n"
                      "MAMBAf8wDgYDVR0PAQH/BAQDAgEGMB0GA1UdDgQWBBSpesxZbg9sxDSSDjPPIeXK\n"
                      "0TXevDAKBggqhkjOPQQDAgNHADBEAiAwh8qhWinSDw6Xy5fMUMVhZcFpIW5coIFt\n"
                      "6gxRVFYzKgIgDWUGRAZwaOCHio0zZuQbv9GZIehonb0nQEda6cy0AO8=\n"
                      "-----END CERTIFICATE-----\n";
const char TestHostCertificate[] = "-----BEGIN CERTIFICATE-----\n"
                                   "MIIBtzCCAV6gAwIBAgICEAEwCgYIKoZIzj0EAwIwIjEQMA4GA1UEAwwHVGVzdCBD\n"
                                   "QTEOMAwGA1UECgwFSG90ZWwwHhcNMjQwMTAxMDAwMDAwWhcNNDAwMTAxMDAwMDAw\n"
                                   "WjAhMQ8wDQYDVQQDDAZkZXNrLTExDjAMBgNVBAoMBUhvdGVsMFkwEwYHKoZIzj0C\n"
                                   "AQYIKoZIzj0DAQcDQgAEq2k1QWoM1DUFwIcMAlmCgrgwxxLU9uddKcrpXv9YN+OU\n"
                                   "4bhTWGTeWb+scf3SHtc9SW+odwCKZiuR2/s6DoeeXqOBhDCBgTAJBgNVHRMEAjAA\n"
                                   "MA4GA1UdDwEB/wQEAwIHgDATBgNVHSUEDDAKBggrBgEFBQcDATAPBgNVHREECDAG\n"
                                   "hwR/AAABMB0GA1UdDgQWBBRkyZ28WQEIEY8XqUYdMu/o+RUTFzAfBgNVHSMEGDAW\n"
                                   "gBSpesxZbg9sxDSSDjPPIeXK0TXevDAKBggqhkjOPQQDAgNHADBEAiBph3Y3TYAC\n"
                                   "yGB/fAxOhrPy3VlxFZkYpd7TQjFXbuybIwIgWpF70UJ5nkJZtMrBJghZdi/w1SIe\n"
                                   "IYHMc/3jI5i3olM=\n"
                                   "-----END CERTIFICATE-----\n";
const char TestHostKey[] = "-----BEGIN PRIVATE KEY-----\n"
                           "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg1BfVuA2JHEqaRmZk\n"
                           "KASinQU5t8hJGqXYXfvPKlsdZxahRANCAASraTVBagzUNQXAhwwCWYKCuDDHEtT2\n"
                           "510pyule/1g345ThuFNYZN5Zv6xx/dIe1z1Jb6h3AIpmK5Hb+zoOh55e\n"
                           "-----END PRIVATE KEY-----\n";

TDateTime Utc(std::chrono::year_month_day day) {
    return ToDateTime(std::chrono::sys_days(day));
}

// The three files in a sandbox.
struct TTestCertificates {
    TSandbox sandbox;
    std::string ca = sandbox.File("ca.pem"), certificate = sandbox.File("host.pem"),
                key = sandbox.File("host.key");
    TTestCertificates() {
        WriteFileBytes(ca, TestCA);
        WriteFileBytes(certificate, TestHostCertificate);
        WriteFileBytes(key, TestHostKey);
    }
};

struct TEscapeCase {
    std::string text, shown;
};

TEST(TlsTest, SubjectsStayOneVisibleLine) {
    const TEscapeCase cases[] = {
        {"CN=hotel-system,O=Hotel", "CN=hotel-system,O=Hotel"},
        // A forged log line, a terminal escape and DEL.
        {"CN=a\r\n2026-01-01 00:00:00 x", "CN=a\\x0d\\x0a2026-01-01 00:00:00 x"},
        {"CN=\x1b[31mred\x7f", "CN=\\x1b[31mred\\x7f"},
        // C1 controls in UTF-8; other two-byte characters and CJK pass.
        {"CN=\xC2\x9B"
         "1m \xC2\xA9 \xE5\xBC\xA0",
         "CN=\\x9b1m \xC2\xA9 \xE5\xBC\xA0"},
        // A lead byte at the end is left alone.
        {"CN=\xC2", "CN=\xC2"},
    };
    for (const TEscapeCase& c : cases)
        EXPECT_EQ(EscapeControlCharacters(c.text), c.shown) << c.text;
}

struct TContextCase {
    const char* name;
    // "" none; "missing" a file that is not there; "text" a file of text; "fifo" a FIFO nobody writes to
    std::string certificate, key, ca;
    bool server;
    std::string error;
};

TEST(TlsTest, ContextsNameTheFileAndTheSettingThatCannotBeUsed) {
    if (!TlsAvailable())
        GTEST_SKIP() << "built without OpenSSL";
    TSandbox sandbox;
    const std::string text = sandbox.File("text.pem");
    WriteFileBytes(text, "-----BEGIN NOTHING-----\nnothing\n-----END NOTHING-----\n");
    const std::string missing = sandbox.File("missing.pem");
    const std::string fifo = sandbox.File("fifo.pem");
#ifndef _WIN32
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
#endif
    auto name = [&](const std::string& which) {
        return which == "missing" ? missing : which == "text" ? text : which == "fifo" ? fifo : "";
    };
    const TContextCase cases[] = {
#ifndef _WIN32
        // Refused at once: an open by name would wait for a writer.
        {"certificate a FIFO", "fifo", "text", "", true, "Cannot read '" + fifo + "' (TlsCertificate): "},
        {"client CA a FIFO", "", "", "fifo", false, "Cannot read '" + fifo + "' (--tls-ca): "},
#endif
        {"missing certificate", "missing", "text", "", true, "'" + missing + "' (TlsCertificate): "},
        {"certificate not PEM", "text", "text", "", true,
         "'" + text + "' holds no PEM certificate (TlsCertificate)"},
        {"client CA not PEM", "", "", "text", false, "'" + text + "' holds no PEM certificate (--tls-ca)"},
        {"client certificate without key", "text", "", "text", false,
         "A client certificate needs its private key, and a key its certificate"},
    };
    for (const TContextCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            if (c.server)
                TTlsContext::ForServer(name(c.certificate), name(c.key), name(c.ca));
            else
                TTlsContext::ForClient(name(c.ca), name(c.certificate), name(c.key));
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST(TlsTest, ContextsTellTheSubjectsAndTimesOfTheirCertificates) {
    if (!TlsAvailable())
        GTEST_SKIP() << "built without OpenSSL";
    using namespace std::chrono;
    TTestCertificates files;
    const auto server = TTlsContext::ForServer(files.certificate, files.key, files.ca);
    EXPECT_EQ(server->Certificate().Subject, "O=Hotel,CN=desk-1");
    EXPECT_EQ(server->Certificate().NotBefore, Utc(2024y / January / 1));
    EXPECT_EQ(server->Certificate().NotAfter, Utc(2040y / January / 1));
    ASSERT_EQ(server->CACertificates().size(), 1u);
    EXPECT_EQ(server->CACertificates()[0].Subject, "O=Hotel,CN=Test CA");
    EXPECT_EQ(server->CACertificates()[0].NotBefore, Utc(2020y / January / 1));
    EXPECT_EQ(server->CACertificates()[0].NotAfter, Utc(2045y / January / 1));
    // Without TlsClientCA there is no CA to tell of.
    EXPECT_TRUE(TTlsContext::ForServer(files.certificate, files.key, "")->CACertificates().empty());
    const auto client = TTlsContext::ForClient(files.ca, "", "");
    EXPECT_EQ(client->Certificate().Subject, "");
    ASSERT_EQ(client->CACertificates().size(), 1u);
    EXPECT_EQ(client->CACertificates()[0].NotAfter, Utc(2045y / January / 1));
}

struct TCertificateTimeCase {
    const char* name;
    TDateTime now;
    TCertificateTime host, ca;
};

TEST(TlsTest, CertificatesWarnFromThirtyDaysBeforeTheirEndAndOutsideTheirTime) {
    if (!TlsAvailable())
        GTEST_SKIP() << "built without OpenSSL";
    using namespace std::chrono;
    using enum TCertificateTime;
    TTestCertificates files;
    const auto context = TTlsContext::ForServer(files.certificate, files.key, files.ca);
    const TTlsCertificateInfo& host = context->Certificate();
    const TTlsCertificateInfo& ca = context->CACertificates().at(0);
    const TDateTime hostEnd = Utc(2040y / January / 1);
    const int64_t day = 24 * 60;
    const TCertificateTimeCase cases[] = {
        {"both well within", Utc(2030y / June / 1), Valid, Valid},
        {"host ends in 17 days", Utc(2039y / December / 15), ExpiresSoon, Valid},
        {"host ends in 30 days", IncMinutes(hostEnd, -30 * day), ExpiresSoon, Valid},
        {"host ends in a minute over 30 days", IncMinutes(hostEnd, -30 * day - 1), Valid, Valid},
        {"host at its last moment", hostEnd, ExpiresSoon, Valid},
        {"host a minute past its end", IncMinutes(hostEnd, 1), Expired, Valid},
        {"host past, CA ends in 12 days", Utc(2044y / December / 20), Expired, ExpiresSoon},
        {"both past", Utc(2045y / February / 1), Expired, Expired},
        {"host a minute before its start", IncMinutes(Utc(2024y / January / 1), -1), NotYetValid, Valid},
        {"host at its start", Utc(2024y / January / 1), Valid, Valid},
        {"before both", Utc(2019y / December / 31), NotYetValid, NotYetValid},
    };
    for (const TCertificateTimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CertificateTimeAt(host, c.now, 30), c.host);
        EXPECT_EQ(CertificateTimeAt(ca, c.now, 30), c.ca);
    }
}

#ifdef TLS_TEST_WITH_OPENSSL

// A peer made with OpenSSL itself, offering only the given suites and versions up to maxVersion (TLS 1.2
// unless told), that runs in the thread of the session under test: what the session sends is fed to the
// peer, whose answer is what the session reads next.
class TOpenSslPeer final : public TTlsChannel {
public:
    TOpenSslPeer(bool server, const char* cipherSuites, int maxVersion = TLS1_2_VERSION) {
        m_ctx = SSL_CTX_new(TLS_method());
        SSL_CTX_set_min_proto_version(m_ctx, 0);
        SSL_CTX_set_max_proto_version(m_ctx, maxVersion);
        SSL_CTX_set_security_level(m_ctx, 0);
        EXPECT_EQ(SSL_CTX_set_cipher_list(m_ctx, cipherSuites), 1);
        if (server) {
            BIO* certificate = BIO_new_mem_buf(TestHostCertificate, -1);
            BIO* key = BIO_new_mem_buf(TestHostKey, -1);
            X509* x509 = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
            EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
            SSL_CTX_use_certificate(m_ctx, x509);
            SSL_CTX_use_PrivateKey(m_ctx, pkey);
            X509_free(x509);
            EVP_PKEY_free(pkey);
            BIO_free(certificate);
            BIO_free(key);
        }
        m_ssl = SSL_new(m_ctx);
        BIO* inside = nullptr;
        BIO_new_bio_pair(&inside, 0, &m_network, 0);
        SSL_set_bio(m_ssl, inside, inside);
        if (server)
            SSL_set_accept_state(m_ssl);
        else
            SSL_set_connect_state(m_ssl);
    }
    ~TOpenSslPeer() override {
        SSL_free(m_ssl);
        BIO_free(m_network);
        SSL_CTX_free(m_ctx);
    }
    long ReceiveBytes(char* data, size_t size) override {
        SSL_do_handshake(m_ssl);
        const int got = BIO_read(m_network, data, static_cast<int>(size));
        return got > 0 ? got : 0; // nothing more from the peer: it gave up
    }
    bool SendBytes(const char* data, size_t size) override {
        return BIO_write(m_network, data, static_cast<int>(size)) == static_cast<int>(size);
    }
    // The peer's end of the handshake, once the session under test has finished its part.
    bool Finish() { return SSL_do_handshake(m_ssl) == 1; }

private:
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    BIO* m_network = nullptr;
};

struct TCipherCase {
    const char* suite;
    bool accepted;
};

TEST(TlsTest, Tls12TakesOnlyEcdheWithAeadCiphers) {
    if (!TlsAvailable())
        GTEST_SKIP() << "built without OpenSSL";
    TTestCertificates files;
    const auto server = TTlsContext::ForServer(files.certificate, files.key, "");
    const auto client = TTlsContext::ForClient(files.ca, "", "");
    const TCipherCase cases[] = {
        {"ECDHE-ECDSA-AES128-SHA", false},    // CBC with a SHA-1 MAC
        {"ECDHE-ECDSA-AES256-SHA384", false}, // CBC as well
        {"AES128-GCM-SHA256", false},         // no forward secrecy
        {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
    };
    for (const TCipherCase& c : cases) {
        for (const bool hostSide : {true, false}) {
            SCOPED_TRACE(std::string(c.suite) + (hostSide ? " offered to the host" : " chosen by a host"));
            TOpenSslPeer peer(!hostSide, c.suite);
            TTlsSession session(hostSide ? *server : *client, peer);
            const bool done = hostSide ? session.Accept() : session.Connect("127.0.0.1");
            EXPECT_EQ(done, c.accepted) << session.Error();
            if (done) {
                EXPECT_TRUE(peer.Finish());
            }
        }
    }
}

// A system configuration may lower OpenSSL's own floor (security level 0, no MinProtocol): the host's floor
// of TLS 1.2 holds by itself, on both sides, and the refusal names the version.
TEST(TlsTest, TlsBelow12IsRefusedWhateverTheSystemConfigurationAllows) {
    if (!TlsAvailable())
        GTEST_SKIP() << "built without OpenSSL";
    TTestCertificates files;
    const auto server = TTlsContext::ForServer(files.certificate, files.key, "");
    const auto client = TTlsContext::ForClient(files.ca, "", "");
    for (const auto& context : {server, client})
        SSL_CTX_set_security_level(static_cast<SSL_CTX*>(TlsNativeContext(*context)), 0);
    for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        for (const bool hostSide : {true, false}) {
            SCOPED_TRACE(std::to_string(version) + (hostSide ? " offered to the host" : " chosen by a host"));
            TOpenSslPeer peer(!hostSide, "ALL:@SECLEVEL=0", version);
            TTlsSession session(hostSide ? *server : *client, peer);
            EXPECT_FALSE(hostSide ? session.Accept() : session.Connect("127.0.0.1"));
            EXPECT_NE(session.Error().find("protocol"), std::string::npos) << session.Error();
        }
    }
}

#endif

} // namespace
