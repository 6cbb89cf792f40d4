// Real peers for the handshake tests: OpenSSL command-line processes, a
// test PKI made with the openssl CLI, in-process peers of our own library,
// and a TCP proxy that tampers with or truncates the traffic. Every wait is
// bounded.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TLS.h"
#include "TLSCipherSuites.h"
#include "TLSTestUtil.h"

namespace tlspeer {

// A child process with its standard input on a pipe and standard output and
// error together on another. Destruction kills and reaps it.
class Process {
public:
    static std::unique_ptr<Process> Spawn(const std::vector<std::string>& argv);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Write(std::string_view text);
    void CloseStdin();
    // Reads output until `text` has appeared (TRUE) or the time is up.
    bool WaitFor(std::string_view text, int timeoutMs);
    // Reads output until the process ends; its exit status, or -1 when it
    // had to be killed after timeoutMs.
    int Wait(int timeoutMs);
    std::string Output();  // everything read so far
    pid_t Pid() const { return pid_; }

private:
    Process() = default;
    bool ReadSome(int timeoutMs);
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
    bool exited_ = false;
    int status_ = -1;
};

// Runs a command to completion (bounded); TRUE when it exits with 0.
bool Run(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutMs = 60000);

// A port that was free a moment ago on 127.0.0.1.
int FreePort();

// Keys and certificates made with the openssl CLI, once per test program.
struct PKI {
    std::string dir;
    std::string rsaKey, rsaCert;          // self-signed, CN and SAN localhost (PKCS #8 key)
    std::string rsaKeyPKCS1;              // the same key in PKCS #1 form
    std::string otherKey, otherCert;      // another self-signed localhost certificate
    std::string caKey, caCert;            // root CA
    std::string interKey, interCert;      // intermediate CA signed by the root
    std::string leafKey, leafCert;        // signed by the intermediate, SAN localhost
    std::string chainPEM;                 // leaf + intermediate
    std::string ecKey, ecCert;            // ECDSA P-256, self-signed, SAN localhost (PKCS #8 key)
    std::string ecKeySEC1;                // the same key in SEC 1 form
    std::string ec384Key, ec384Cert;      // ECDSA P-384, self-signed, SAN localhost (SEC 1 key)
    std::string ec521Key, ec521Cert;      // P-521, self-signed: a curve certificates may not use here
    // An EC hierarchy and mixed ones: a P-384 root; under it a P-256 leaf
    // (ecdsa-with-SHA384) and an RSA leaf (ecdsa-with-SHA256); under the
    // RSA root an EC leaf (sha256WithRSAEncryption). All SAN localhost.
    std::string ecCAKey, ecCACert;
    std::string ecLeafKey, ecLeafCert;
    std::string rsaUnderECKey, rsaUnderECCert;
    std::string ecUnderRSAKey, ecUnderRSACert;
    std::string oneKey, oneCert;          // CN one.test
    std::string twoKey, twoCert;          // CN two.test
    // Leaves signed by the intermediate, each with one property a client
    // must judge (all SHA-256 and 2048 bits unless said otherwise).
    std::string ipLeafKey, ipLeafCert;            // SAN IP:127.0.0.1
    std::string otherNameKey, otherNameCert;      // SAN DNS:other.example
    std::string sha1LeafKey, sha1LeafCert;        // SAN localhost, signed with SHA-1
    std::string smallKeyLeafKey, smallKeyLeafCert;  // SAN localhost, RSA 1024
    std::string clientAuthKey, clientAuthCert;    // SAN localhost, EKU clientAuth only
    std::string criticalKey, criticalCert;        // SAN localhost, an unknown critical extension
    std::string certSignOnlyKey, certSignOnlyCert;  // SAN localhost, keyUsage keyCertSign only
    std::string underLeafKey, underLeafCert;      // SAN localhost, issued by leafCert (no CA)
    bool ok = false;

    // A leaf for localhost (leaf.csr's key) signed by the RSA root with
    // openssl x509 -req and the given extra arguments (digest, -sigopt ...),
    // made on first use.
    std::string SignedByRoot(const std::string& name, const std::vector<std::string>& args) const;
    // The same under the EC root.
    std::string SignedByECRoot(const std::string& name, const std::vector<std::string>& args) const;
};
const PKI& TestPKI();

// The DER bytes of the first certificate of a PEM file.
std::vector<std::uint8_t> CertDER(const std::string& pemFile);
// Client options that trust exactly the certificate in pemFile, with a time limit.
TLSHandshake::Options PinnedTo(const std::string& pemFile, int timeoutMs);

// The TLS modules set up for one test: log capture, a session cache in a
// temporary directory, and the server's single-certificate store on the
// given key and chain.
class TLSEnv {
public:
    TLSEnv();
    ~TLSEnv();
    void ServeSingleCertificate(const std::string& certPEM, const std::string& keyPEM);
    // Saves and reloads the session cache as a program restart would.
    void RestartCache();
    tlstest::LogCapture& Log() { return *log_; }
    // Log lines holding text so far (the log runs across a whole test).
    int LogCount(std::string_view text);
    std::string Dir() const { return dir_.path.string(); }

private:
    tlstest::TempDir dir_;
    std::unique_ptr<tlstest::LogCapture> log_;
};

// The server in multi-domain mode: a server profile in env's directory
// listing the domains, each with its own key and certificate; the domain
// module reads it. Undone on destruction.
class MultiDomainSetup {
public:
    struct Entry {
        std::string name, cert, key;
    };
    MultiDomainSetup(TLSEnv& env, const std::vector<Entry>& domains);
    ~MultiDomainSetup();

private:
    TransLog::TransactionLogID logID_;
};

// Our server role on 127.0.0.1: accepts up to `connections` connections one
// after another, runs the handshake and echoes every line (close_notify is
// answered). Results are collected per connection.
class OurServer {
public:
    struct Result {
        bool ok = false;
        TLSHandshake::Outcome outcome;
        std::vector<std::string> lines;
    };
    OurServer(TLSHandshake::Options options, int connections = 1);
    ~OurServer();
    int Port() const { return port_; }
    // Waits (bounded) until every connection has been served.
    std::vector<Result> Results(int timeoutMs = 30000);

private:
    void Run();
    TLSHandshake::Options options_;
    int connections_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Result> results_;
    std::atomic<int> served_{0};
    TransLog::TransactionLogID logID_;
    std::thread thread_;
};

// Our client role: connects to 127.0.0.1:port, runs the handshake, sends
// each line and reads one line back for each.
struct ClientResult {
    bool ok = false;
    TLSHandshake::Outcome outcome;
    std::vector<std::string> replies;
};
ClientResult RunOurClient(int port, const TLSHandshake::Options& options, const std::vector<std::string>& lines,
                          std::string_view servername = "localhost", std::uint32_t serveraddr = 0x0100007F);

// A TCP proxy on 127.0.0.1 to target: forwards records both ways; can flip a
// byte in the first application-data record of one direction, or cut the
// server's first record in half and close.
class Proxy {
public:
    enum class Mode { forward, tamperClientToServer, tamperServerToClient, truncateServer };
    Proxy(int targetPort, Mode mode);
    ~Proxy();
    int Port() const { return port_; }
    // Content types of the records passed on, per direction (0: client to
    // server, 1: server to client); complete once the proxy has finished.
    std::vector<std::uint8_t> Types(int direction);

private:
    void Run();
    int target_;
    Mode mode_;
    std::mutex mu_;
    std::vector<std::uint8_t> types_[2];
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The openssl program's path (found on PATH at test time).
bool OpenSSLAvailable();

// python3 with its ssl module, and the peer script beside these tests
// (tls_peer.py: Python's own TLS client or server held to TLS 1.2).
bool PythonAvailable();
std::string PythonPeerScript();

struct SuiteCase {
    const char* name;  // OpenSSL's name
    TLSCipherSuites::CipherSuite suite;
    bool unauthenticated;
};

// Every suite both roles are tried on against OpenSSL, by its OpenSSL name.
using TLSCipherSuites::CipherSuite;
inline const SuiteCase kOpenSSLSuites[] = {
    {"AES128-SHA", CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA, false},
    {"AES256-SHA", CipherSuite::TLS_RSA_WITH_AES_256_CBC_SHA, false},
    {"AES128-SHA256", CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA256, false},
    {"AES256-SHA256", CipherSuite::TLS_RSA_WITH_AES_256_CBC_SHA256, false},
    {"DHE-RSA-AES128-SHA", CipherSuite::TLS_DHE_RSA_WITH_AES_128_CBC_SHA, false},
    {"DHE-RSA-AES256-SHA", CipherSuite::TLS_DHE_RSA_WITH_AES_256_CBC_SHA, false},
    {"DHE-RSA-AES128-SHA256", CipherSuite::TLS_DHE_RSA_WITH_AES_128_CBC_SHA256, false},
    {"DHE-RSA-AES256-SHA256", CipherSuite::TLS_DHE_RSA_WITH_AES_256_CBC_SHA256, false},
    {"ECDHE-RSA-AES128-SHA", CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, false},
    {"ECDHE-RSA-AES256-SHA", CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA, false},
    {"ECDHE-RSA-NULL-SHA", CipherSuite::TLS_ECDHE_RSA_WITH_NULL_SHA, true},
    {"ADH-AES256-SHA256", CipherSuite::TLS_DH_anon_WITH_AES_256_CBC_SHA256, true},
    {"AECDH-NULL-SHA", CipherSuite::TLS_ECDH_anon_WITH_NULL_SHA, true},
    {"AECDH-AES128-SHA", CipherSuite::TLS_ECDH_anon_WITH_AES_128_CBC_SHA, true},
    {"AECDH-AES256-SHA", CipherSuite::TLS_ECDH_anon_WITH_AES_256_CBC_SHA, true},
    {"ECDHE-RSA-AES128-GCM-SHA256", CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, false},
    {"ECDHE-RSA-AES256-GCM-SHA384", CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, false},
    {"ECDHE-RSA-CHACHA20-POLY1305", CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256, false},
    {"DHE-RSA-AES128-GCM-SHA256", CipherSuite::TLS_DHE_RSA_WITH_AES_128_GCM_SHA256, false},
    {"DHE-RSA-AES256-GCM-SHA384", CipherSuite::TLS_DHE_RSA_WITH_AES_256_GCM_SHA384, false},
    {"DHE-RSA-CHACHA20-POLY1305", CipherSuite::TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256, false},
    {"AES128-GCM-SHA256", CipherSuite::TLS_RSA_WITH_AES_128_GCM_SHA256, false},
    {"AES256-GCM-SHA384", CipherSuite::TLS_RSA_WITH_AES_256_GCM_SHA384, false},
    {"ECDHE-RSA-AES128-SHA256", CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256, false},
    {"ECDHE-RSA-AES256-SHA384", CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384, false},
};

}  // namespace tlspeer
