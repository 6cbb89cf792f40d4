// Real peers for the handshake tests: OpenSSL processes, a test PKI, our
// own client and server in threads, and a tampering proxy.
#include "TLSPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Domains.h"
#include "Profile.h"
#include "WINI.h"
#include "TLSCertificates.h"
#include "TLSsessID.h"
#include "TransLog.h"

// Builds the opposite ends that handshake tests talk to. Child programs are driven over pipes and
// polled in short slices against a steady-clock deadline; the openssl program, run this way, also
// makes the keys and certificates on first use. TLSEnv starts the log capture and session cache,
// and ServeSingleCertificate or MultiDomainSetup then writes the server's profile into its
// directory. OurServer and Proxy listen on loopback from their constructors and work in one thread
// each, while RunOurClient works in the caller's thread. The usual order is environment,
// certificates, server, optional proxy aimed at the server's port, then client.
extern char** environ;

namespace tlspeer {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever". Fractions are cut off, so
// 0.4 ms left counts as 0.
int MsLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
// away into an ordinary FALSE instead of a SIGPIPE that would end the test program.
bool SendAll(int fd, const std::uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// Binds to port 0, so the kernel picks a free port, which getsockname then reads back into `port`.
// On failure the result is -1 and `port` is left as the caller set it. The socket is already
// listening on return, so a client can connect before any thread has reached accept.
int ListenLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Accepts one connection, giving up after timeoutMs or when stop is set.
int AcceptBounded(int lfd, const std::atomic<bool>& stop, int timeoutMs) {
    // Polling in slices of 100 ms lets a set stop flag be noticed within about that time, however
    // long timeoutMs is. The flag matters to the destructors that join the accepting thread.
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!stop && Clock::now() < end) {
        pollfd p{lfd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) return ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return -1;
}

}  // namespace

// ---------------------------------------------------------------- processes

std::unique_ptr<Process> Process::Spawn(const std::vector<std::string>& argv) {
    // O_CLOEXEC keeps these descriptors out of other children spawned meanwhile; one holding a
    // copy of a write end would keep the reader from ever seeing end of file. The dup2 actions
    // below clear the flag on the child's 0, 1 and 2, so those survive the exec. argv needs at
    // least the program name.
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
    // The pointers refer to the strings in argv, which must stay alive and unchanged until
    // posix_spawnp has returned. The list has to end with a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    // posix_spawnp returns the error number itself. The child's pipe ends are closed in the parent
    // by now on both paths: an open copy of outPipe[1] here would hide the child's end of output
    // from ReadSome.
    if (rc != 0) {
        ::close(inPipe[1]);
        ::close(outPipe[0]);
        return nullptr;
    }
    std::unique_ptr<Process> p(new Process());
    p->pid_ = pid;
    p->in_ = inPipe[1];
    p->out_ = outPipe[0];
    return p;
}

// Kills only a child that Wait has not reaped yet, since the system may have given a reaped pid to
// another process. The test for pid_ > 0 also matters: kill with -1 would signal every process it
// may reach. The waitpid after the kill prevents a zombie.
Process::~Process() {
    CloseStdin();
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    if (out_ >= 0) ::close(out_);
}

// A pipe write has no counterpart to MSG_NOSIGNAL, so SIGPIPE is ignored for the whole process,
// and stays ignored afterwards. Writing to a child that has ended then returns FALSE.
bool Process::Write(std::string_view text) {
    if (in_ < 0) return false;
    std::size_t done = 0;
    ::signal(SIGPIPE, SIG_IGN);
    while (done < text.size()) {
        const ssize_t w = ::write(in_, text.data() + done, text.size() - done);
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// The child sees end of file on its input. Setting in_ to -1 makes a second call, such as the
// destructor's, do nothing and makes a later Write return FALSE.
void Process::CloseStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

// FALSE means either that nothing arrived in time or that the output has ended. Callers tell the
// two apart by out_, which is -1 once the pipe is closed.
bool Process::ReadSome(int timeoutMs) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
        ::close(out_);
        out_ = -1;
        return false;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Searches the whole output since the start, so text that came before the call matches at once,
// and text split over two reads is still found. To wait for a second occurrence of the same text,
// this method is not enough. A closed pipe ends the wait early.
bool Process::WaitFor(std::string_view text, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (output_.find(text) == std::string::npos) {
        if (Clock::now() >= end || out_ < 0) return false;
        ReadSome(std::min(MsLeft(end), 100));
    }
    return true;
}

// Reads the output while waiting, because a child that fills its pipe would block and never exit.
// The result is kept, so a repeated call returns the same value. A child that died from a signal
// gives -1, as does one killed here: a status_ of -1 does not count as a normal exit in WIFEXITED.
int Process::Wait(int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!exited_) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            status_ = st;
            break;
        }
        if (Clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
            exited_ = true;
            status_ = -1;
            return -1;
        }
        // ReadSome(20) doubles as the pause between two waitpid calls. Once the pipe is closed it
        // returns immediately, and the short sleep keeps the loop from spinning.
        if (!ReadSome(20) && out_ < 0) ::usleep(5000);
    }
    // The child may have written its last lines just before exiting, so what remains in the pipe
    // is collected before the status is returned.
    while (ReadSome(0)) {
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string Process::Output() {
    while (ReadSome(0)) {
    }
    return output_;
}

// Closing the input at once gives a program that asks a question end of file instead of leaving it
// waiting. `output` is filled for a failing command too, but stays untouched when the program
// could not be started.
bool Run(const std::vector<std::string>& argv, std::string* output, int timeoutMs) {
    auto p = Process::Spawn(argv);
    if (!p) return false;
    p->CloseStdin();
    const int rc = p->Wait(timeoutMs);
    if (output) *output = p->Output();
    return rc == 0;
}

// Returns 0 when no socket could be set up. The port is released before the return, so a caller
// should take it into use promptly.
int FreePort() {
    int port = 0;
    const int fd = ListenLoopback(port);
    if (fd >= 0) ::close(fd);
    return port;
}

bool OpenSSLAvailable() {
    std::string out;
    return Run({"openssl", "version"}, &out, 10000);
}

// ---------------------------------------------------------------- PKI

namespace {

// `curve` counts only when keyAlg is "ec"; with "rsa:2048" it is ignored. -nodes leaves the key
// unencrypted, so no passphrase is asked for.
bool MakeSelfSigned(const std::string& key, const std::string& cert, const std::string& cn, const std::string& san,
                    const std::string& keyAlg = "rsa:2048", const std::string& curve = "P-256") {
    std::vector<std::string> cmd = {"openssl", "req", "-x509", "-newkey", keyAlg};
    if (keyAlg == "ec") {
        cmd.push_back("-pkeyopt");
        cmd.push_back("ec_paramgen_curve:" + curve);
    }
    const std::vector<std::string> rest = {"-nodes", "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=" + cn,
                                           "-addext", "subjectAltName=" + san};
    cmd.insert(cmd.end(), rest.begin(), rest.end());
    return Run(cmd);
}

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    return static_cast<bool>(f);
}

std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each step runs only while `ok` holds, so after the first failure no further openssl process is
// started. Issuers come before what they sign: root, intermediate, leaf. Paths may be set even
// though their files were never made, and those filled in by the two lambdas below stay empty if
// their step is skipped; users must look at PKI::ok first.
PKI MakePKI() {
    PKI k;
    static tlstest::TempDir dir;  // lives as long as the test program
    k.dir = dir.path.string();
    auto p = [&](const char* n) { return k.dir + "/" + n; };
    k.rsaKey = p("rsa.key");
    k.rsaCert = p("rsa.pem");
    k.rsaKeyPKCS1 = p("rsa1.key");
    k.otherKey = p("other.key");
    k.otherCert = p("other.pem");
    k.caKey = p("ca.key");
    k.caCert = p("ca.pem");
    k.interKey = p("inter.key");
    k.interCert = p("inter.pem");
    k.leafKey = p("leaf.key");
    k.leafCert = p("leaf.pem");
    k.chainPEM = p("chain.pem");
    k.ecKey = p("ec.key");
    k.ecCert = p("ec.pem");
    k.oneKey = p("one.key");
    k.oneCert = p("one.pem");
    k.twoKey = p("two.key");
    k.twoCert = p("two.pem");
    const std::string caExt = p("ca.ext"), leafExt = p("leaf.ext");
    bool ok = WriteText(caExt, "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n") &&
              WriteText(leafExt, "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n");
    ok = ok && MakeSelfSigned(k.rsaKey, k.rsaCert, "localhost", "DNS:localhost");
    ok = ok && Run({"openssl", "rsa", "-in", k.rsaKey, "-traditional", "-out", k.rsaKeyPKCS1});
    ok = ok && MakeSelfSigned(k.otherKey, k.otherCert, "localhost", "DNS:localhost");
    ok = ok && Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", k.caKey, "-out", k.caCert,
                    "-days", "30", "-subj", "/CN=Kelvor Test Root", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=keyCertSign,cRLSign"});
    ok = ok && Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", k.interKey, "-out", p("inter.csr"),
                    "-subj", "/CN=Kelvor Test Intermediate"});
    // The request carries no CA extensions, so the extension file is what makes this certificate a
    // CA. Without it the chains below would have an issuer that may not sign. -CAcreateserial
    // makes the issuer's serial number file if there is none yet.
    ok = ok && Run({"openssl", "x509", "-req", "-in", p("inter.csr"), "-CA", k.caCert, "-CAkey", k.caKey,
                    "-CAcreateserial", "-out", k.interCert, "-days", "30", "-sha384", "-extfile", caExt});
    // leaf.csr is needed beyond this step: SignLeaf signs it again for other roots and digests, so
    // all those certificates share leafKey.
    ok = ok && Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", k.leafKey, "-out", p("leaf.csr"),
                    "-subj", "/CN=localhost"});
    ok = ok && Run({"openssl", "x509", "-req", "-in", p("leaf.csr"), "-CA", k.interCert, "-CAkey", k.interKey,
                    "-CAcreateserial", "-out", k.leafCert, "-days", "30", "-sha256", "-extfile", leafExt});
    // The leaf must come first and its issuer after it, the order in which TLS sends a chain. The
    // root is left out, as the client has to hold it already.
    ok = ok && WriteText(k.chainPEM, ReadText(k.leafCert) + ReadText(k.interCert));
    ok = ok && MakeSelfSigned(k.ecKey, k.ecCert, "localhost", "DNS:localhost", "ec");
    k.ecKeySEC1 = p("ec-sec1.key");
    ok = ok && Run({"openssl", "ec", "-in", k.ecKey, "-out", k.ecKeySEC1});
    k.ec384Key = p("ec384.key");
    k.ec384Cert = p("ec384.pem");
    // req writes the key to a scratch file, and the ec command converts it into the file that
    // ec384Key names.
    ok = ok && MakeSelfSigned(p("ec384-pkcs8.key"), k.ec384Cert, "localhost", "DNS:localhost", "ec", "P-384") &&
         Run({"openssl", "ec", "-in", p("ec384-pkcs8.key"), "-out", k.ec384Key});
    k.ec521Key = p("ec521.key");
    k.ec521Cert = p("ec521.pem");
    ok = ok && MakeSelfSigned(k.ec521Key, k.ec521Cert, "localhost", "DNS:localhost", "ec", "P-521");
    k.ecCAKey = p("ecca.key");
    k.ecCACert = p("ecca.pem");
    ok = ok && Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384", "-nodes",
                    "-keyout", k.ecCAKey, "-out", k.ecCACert, "-days", "30", "-subj", "/CN=Kelvor Test EC Root",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"});
    // Leaves under the intermediate (or under the leaf), from an extension
    // file each.
    int n = 0;
    // Sets key and cert to a fresh numbered pair, then makes the key and request and has the
    // issuer sign it. The first call yields case1.key and case1.pem with the subject CN=case1. The
    // subject never holds the host name, so a name check can succeed only through the extension
    // file's subjectAltName. The counter n is shared with ecLeafUnder, which keeps the file names
    // apart.
    auto leafUnder = [&](std::string& key, std::string& cert, const std::string& ext, const std::string& caCert,
                         const std::string& caKey, const char* digest = "-sha256", const char* bits = "rsa:2048") {
        const std::string base = p("case") + std::to_string(++n);
        key = base + ".key";
        cert = base + ".pem";
        return WriteText(base + ".ext", ext) &&
               Run({"openssl", "req", "-newkey", bits, "-nodes", "-keyout", key, "-out", base + ".csr", "-subj",
                    "/CN=case" + std::to_string(n)}) &&
               Run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", caCert, "-CAkey", caKey, "-CAcreateserial",
                    "-out", cert, "-days", "30", digest, "-extfile", base + ".ext"});
    };
    const std::string localhost = "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n";
    ok = ok && leafUnder(k.ipLeafKey, k.ipLeafCert, "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n",
                         k.interCert, k.interKey);
    ok = ok && leafUnder(k.otherNameKey, k.otherNameCert, "subjectAltName=DNS:other.example\n", k.interCert, k.interKey);
    // The digest goes to the x509 command alone, so SHA-1 is used for the issuer's signature on
    // this leaf and nowhere else in the chain.
    ok = ok && leafUnder(k.sha1LeafKey, k.sha1LeafCert, localhost, k.interCert, k.interKey, "-sha1");
    ok = ok && leafUnder(k.smallKeyLeafKey, k.smallKeyLeafCert, localhost, k.interCert, k.interKey, "-sha256", "rsa:1024");
    ok = ok && leafUnder(k.clientAuthKey, k.clientAuthCert, localhost + "extendedKeyUsage=clientAuth\n", k.interCert,
                         k.interKey);
    ok = ok && leafUnder(k.criticalKey, k.criticalCert, localhost + "1.3.6.1.4.1.55555.1=critical,ASN1:NULL\n",
                         k.interCert, k.interKey);
    ok = ok && leafUnder(k.certSignOnlyKey, k.certSignOnlyCert, localhost + "keyUsage=critical,keyCertSign\n",
                         k.interCert, k.interKey);
    // The issuer here is marked CA:FALSE. The signatures in the chain still verify, so a client
    // has to look at basicConstraints to turn it down.
    ok = ok && leafUnder(k.underLeafKey, k.underLeafCert, localhost, k.leafCert, k.leafKey);
    auto ecLeafUnder = [&](std::string& key, std::string& cert, const std::string& caCert, const std::string& caKey,
                           const char* digest) {
        const std::string base = p("case") + std::to_string(++n);
        key = base + ".key";
        cert = base + ".pem";
        return WriteText(base + ".ext", localhost) &&
               Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                    "-out", base + ".csr", "-subj", "/CN=case" + std::to_string(n)}) &&
               Run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", caCert, "-CAkey", caKey, "-CAcreateserial",
                    "-out", cert, "-days", "30", digest, "-extfile", base + ".ext"});
    };
    ok = ok && ecLeafUnder(k.ecLeafKey, k.ecLeafCert, k.ecCACert, k.ecCAKey, "-sha384");
    ok = ok && ecLeafUnder(k.ecUnderRSAKey, k.ecUnderRSACert, k.caCert, k.caKey, "-sha256");
    ok = ok && leafUnder(k.rsaUnderECKey, k.rsaUnderECCert, localhost, k.ecCACert, k.ecCAKey);
    ok = ok && MakeSelfSigned(k.oneKey, k.oneCert, "one.test", "DNS:one.test");
    ok = ok && MakeSelfSigned(k.twoKey, k.twoCert, "two.test", "DNS:two.test");
    k.ok = ok;
    return k;
}

}  // namespace

// The static is initialized once, even with several threads calling. A failed run is kept as well:
// later calls get the same PKI with ok FALSE and do not try again.
const PKI& TestPKI() {
    static const PKI pki = MakePKI();
    return pki;
}

namespace {
// Results are cached by file name, and neither the CA nor the arguments are part of it. Each name
// must therefore stand for one root and one argument list across both SignedByRoot and
// SignedByECRoot; a reused name returns the earlier certificate. An empty string means that
// signing failed.
std::string SignLeaf(const PKI& k, const std::string& name, const std::string& caCert, const std::string& caKey,
                     const std::vector<std::string>& args) {
    const std::string out = k.dir + "/signed-" + name + ".pem";
    if (std::filesystem::exists(out)) return out;
    const std::string ext = k.dir + "/signed.ext";
    if (!WriteText(ext, "subjectAltName=DNS:localhost\n")) return {};
    std::vector<std::string> cmd = {"openssl", "x509", "-req", "-in", k.dir + "/leaf.csr", "-CA", caCert, "-CAkey",
                                    caKey, "-CAcreateserial", "-out", out + ".tmp", "-days", "5", "-extfile", ext};
    cmd.insert(cmd.end(), args.begin(), args.end());
    if (!Run(cmd)) return {};
    // The certificate gets its final name only after openssl succeeded. A failed run could
    // otherwise leave a partial file that the exists check above would accept next time.
    std::filesystem::rename(out + ".tmp", out);
    return out;
}
}  // namespace

std::string PKI::SignedByRoot(const std::string& name, const std::vector<std::string>& args) const {
    return SignLeaf(*this, name, caCert, caKey, args);
}

std::string PKI::SignedByECRoot(const std::string& name, const std::vector<std::string>& args) const {
    return SignLeaf(*this, name, ecCACert, ecCAKey, args);
}

// The exit status alone does not suffice: Python also exits with 0 after printing False, when its
// ssl module lacks TLS 1.2.
bool PythonAvailable() {
    std::string out;
    return Run({"python3", "-c", "import ssl; print(ssl.HAS_TLSv1_2)"}, &out, 20000) && out.find("True") != std::string::npos;
}

// An empty KELVOR_SOURCE_DIR counts as unset. The fallback depends on how the compiler was given
// this source's path: if relative, it holds only from the matching working directory. Whether the
// script exists is not checked.
std::string PythonPeerScript() {
    const char* src = std::getenv("KELVOR_SOURCE_DIR");
    const std::filesystem::path root =
        src != nullptr && *src != 0 ? std::filesystem::path(src) / "lib/TLS/tests"
                                    : std::filesystem::path(__FILE__).parent_path();
    return (root / "tls_peer.py").string();
}

// An unreadable file and one without certificates both give an empty vector; the error text is
// dropped.
std::vector<std::uint8_t> CertDER(const std::string& pemFile) {
    std::vector<TLSCertificates::Bytes> certs;
    std::string error;
    if (!TLSCertificates::ReadCertificateFile(pemFile, certs, error) || certs.empty()) return {};
    return certs.front();
}

// ---------------------------------------------------------------- environment

TLSEnv::TLSEnv() {
    // The capture is created before the session cache starts and released after it has finished,
    // so it spans the cache's whole life. dir_ is a member and is destroyed after the destructor's
    // body, so the directory still exists while Finish runs.
    log_ = std::make_unique<tlstest::LogCapture>();
    TLSsessID::StartOptions o;
    o.directory = dir_.path.string();
    o.keyDirectory = dir_.path.string();
    TLSsessID::Start(o);
}

TLSEnv::~TLSEnv() {
    TLSsessID::Finish();
    TLSCertificates::ResetStore();
    TLSHandshake::ResetServerSettings();
    log_.reset();
}

// Only the first certificate counts: for a file such as chain.pem that is the leaf, and the
// intermediate is not pinned.
TLSHandshake::Options PinnedTo(const std::string& pemFile, int timeoutMs) {
    TLSHandshake::Options o;
    o.trust.pinned.push_back(CertDER(pemFile));
    o.timeoutMs = timeoutMs;
    return o;
}

// Counts lines, not occurrences: a line holding the text twice adds 1. To judge a single step,
// compare the counts before and after it.
int TLSEnv::LogCount(std::string_view text) {
    int n = 0;
    for (const std::string& l : log_->Lines()) n += l.find(text) != std::string::npos;
    return n;
}

// Opens the profile if it is there and creates it otherwise, so a test can call this again to
// switch certificates. The file is closed before the store is reset and the server is pointed at
// it.
void TLSEnv::ServeSingleCertificate(const std::string& certPEM, const std::string& keyPEM) {
    const std::string profile = (dir_.path / "Kelvor.INI").string();
    Profile::Handle h = Profile::OpenINIFile(profile);
    if (!Profile::INIValid(h)) h = Profile::CreateINIFile(profile, true);
    std::string list = certPEM;
    // CertChain is a list of file names, each ended by a NUL, with one more NUL to end the list. A
    // path of 8 characters is stored as 10 bytes. It has to be written as binary with its size,
    // since the NULs are part of the value.
    list.push_back('\0');
    list.push_back('\0');
    Profile::INIPutString(h, "$SYS", "PrivateKey", keyPEM);
    Profile::INIPutBinary(h, "$SYS", "CertChain", list.data(), list.size());
    Profile::CloseINIFile(h);
    TLSCertificates::ResetStore();
    TLSHandshake::SetINIname(profile);
    TLS::SetSingleCertificateMode();
}

// The directories must be the same as in the constructor, or the new start would look for the
// saved sessions elsewhere.
void TLSEnv::RestartCache() {
    TLSsessID::Finish();
    TLSsessID::StartOptions o;
    o.directory = dir_.path.string();
    o.keyDirectory = dir_.path.string();
    TLSsessID::Start(o);
}

// Shares the profile file name with ServeSingleCertificate and adds to an existing file. env must
// outlive this object, because the profile and the mail directory lie in its temporary directory.
MultiDomainSetup::MultiDomainSetup(TLSEnv& env, const std::vector<Entry>& domains) {
    const std::string dir = env.Dir();
    const std::string profile = dir + "/Kelvor.INI";
    std::filesystem::create_directories(dir + "/mail");
    Profile::Handle h = Profile::OpenINIFile(profile);
    if (!Profile::INIValid(h)) h = Profile::CreateINIFile(profile, true);
    const std::uint8_t one = 1;
    Profile::INIPutString(h, "$SYS", "MailRoot", dir + "/mail/");
    Profile::INIPut(h, "$SYS", "MultiDomainEnabled", one);
    // Collects the domain names in the same NUL-ended form. For one.test and two.test that is 8 +
    // 1 + 8 + 1 bytes and a final NUL, 19 in all. Each name is also the section that holds the
    // domain's own key and chain.
    std::string names;
    for (const Entry& d : domains) {
        names += d.name;
        names.push_back('\0');
        std::string chain = d.cert;
        chain.push_back('\0');
        chain.push_back('\0');
        Profile::INIPutString(h, d.name, "PrivateKey", d.key);
        Profile::INIPutBinary(h, d.name, "CertChain", chain.data(), chain.size());
    }
    names.push_back('\0');
    Profile::INIPutBinary(h, "$SYS", "Domains", names.data(), names.size());
    Profile::CloseINIFile(h);
    // The profile is complete and closed by now, and the server directory is set before the domain
    // module starts, as that module reads its domains from there.
    logID_ = TransLog::CreateLogID("domains");
    WINI::Start();
    WINI::SetServerDirectory(dir);
    Domains::Start(logID_);
    Domains::RefreshMasterDomainList();
    TLSCertificates::ResetStore();
    TLSHandshake::ResetServerSettings();
    TLSHandshake::SetINIname(profile);
}

// Stops the modules in the reverse order of their start. The log ID goes last because the domain
// module was started with it.
MultiDomainSetup::~MultiDomainSetup() {
    Domains::Finish();
    WINI::Finish();
    WINI::SetServerDirectory("");
    TLSCertificates::ResetStore();
    TransLog::DiscardLogID(logID_);
}

// ---------------------------------------------------------------- our peers

OurServer::OurServer(TLSHandshake::Options options, int connections)
    : options_(std::move(options)), connections_(connections) {
    // The socket and the log ID must exist before the thread starts, since Run uses both without
    // further synchronization. Port() is valid as soon as the constructor returns.
    listenFd_ = ListenLoopback(port_);
    logID_ = TransLog::CreateLogID("server");
    thread_ = std::thread([this] { Run(); });
}

// The thread is joined before the socket is closed, so it never polls a descriptor that has been
// closed or reused. stop_ is looked at only between connections and while accepting; a connection
// being served runs to its end first.
OurServer::~OurServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    TransLog::DiscardLogID(logID_);
}

// A failed or timed-out accept ends the loop for good. served_ then stays below connections_, and
// Results waits out its full time.
void OurServer::Run() {
    for (int i = 0; i < connections_ && !stop_; ++i) {
        const int fd = AcceptBounded(listenFd_, stop_, 60000);
        if (fd < 0) break;
        Result r;
        TLS::TLSsession sess;
        r.ok = TLS::OpenTLSsession(fd, true, 0, "", logID_, sess, options_, &r.outcome);
        if (r.ok) {
            char buf[4096];
            for (;;) {
                std::uint32_t actual = 0;
                if (!TLS::TLSrecvLine(sess, buf, actual)) {
                    // TLSrecvLine fails both for an orderly close and for a broken connection.
                    // Only the first is answered with close_notify.
                    if (TLS::PeerClosedCleanly(sess)) TLS::SendCloseNotify(sess);
                    break;
                }
                std::string line(buf, actual);
                r.lines.push_back(line);
                if (!TLS::TLSsend(sess, line + "\r\n")) break;
            }
        }
        TLS::CloseTLSsession(sess);
        ::close(fd);
        {
            std::lock_guard lk(mu_);
            results_.push_back(std::move(r));
        }
        // Counted only after the result is stored, so whoever sees the count reach connections_
        // also finds all results in the vector.
        ++served_;
    }
}

// When the time runs out, the results stored so far are returned, so check the size before
// indexing. The vector is moved out, which leaves a second call without the earlier results.
std::vector<OurServer::Result> OurServer::Results(int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (served_ < connections_ && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lk(mu_);
    return std::move(results_);
}

ClientResult RunOurClient(int port, const TLSHandshake::Options& options, const std::vector<std::string>& lines,
                          std::string_view servername, std::uint32_t serveraddr) {
    ClientResult r;
    const int fd = ConnectLoopback(port);
    if (fd < 0) {
        r.outcome.failure = "cannot connect";
        return r;
    }
    TransLog::TransactionLogID logID = TransLog::CreateLogID("client");
    TLS::TLSsession sess;
    r.ok = TLS::OpenTLSsession(fd, false, serveraddr, servername, logID, sess, options, &r.outcome);
    if (r.ok) {
        for (const std::string& l : lines) {
            if (!TLS::TLSsend(sess, l + "\n")) break;
            char buf[4096];
            std::uint32_t actual = 0;
            if (!TLS::TLSrecvLine(sess, buf, actual)) break;
            r.replies.emplace_back(buf, actual);
        }
        TLS::SendCloseNotify(sess);
    }
    TLS::CloseTLSsession(sess);
    ::close(fd);
    TransLog::DiscardLogID(logID);
    return r;
}

// ---------------------------------------------------------------- proxy

Proxy::Proxy(int targetPort, Mode mode) : target_(targetPort), mode_(mode) {
    listenFd_ = ListenLoopback(port_);
    thread_ = std::thread([this] { Run(); });
}

Proxy::~Proxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

// Returns a copy made under the lock, as the proxy thread may still be adding to the list.
// direction is used as an index and must be 0 or 1.
std::vector<std::uint8_t> Proxy::Types(int direction) {
    std::lock_guard lk(mu_);
    return types_[direction];
}

// Serves a single connection, for at most 60 seconds after it is set up. When either side closes
// or fails, both sockets are closed, and a record that is still incomplete is dropped.
void Proxy::Run() {
    const int c = AcceptBounded(listenFd_, stop_, 60000);
    if (c < 0) return;
    const int s = ConnectLoopback(target_);
    if (s < 0) {
        ::close(c);
        return;
    }
    std::vector<std::uint8_t> buf[2];  // 0: client to server, 1: server to client
    bool flipped = false;
    const int from[2] = {c, s}, to[2] = {s, c};
    const auto end = Clock::now() + std::chrono::seconds(60);
    bool open = true;
    while (open && !stop_ && Clock::now() < end) {
        pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        for (int d = 0; d < 2 && open; ++d) {
            // Hang-ups and errors are let through as well, so that recv reports the end. Skipping
            // them would make poll return at once again and again.
            if (!(p[d].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            std::uint8_t tmp[8192];
            const ssize_t n = ::recv(from[d], tmp, sizeof tmp, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            buf[d].insert(buf[d].end(), tmp, tmp + n);
            // Whole records only, so one can be altered or cut.
            while (buf[d].size() >= 5) {
                // A TLS record starts with 5 bytes: content type, two version bytes and the
                // length, high byte first. Length bytes 0x01 0x2C mean 300, so the record is
                // complete once 305 bytes are buffered.
                const std::size_t len = static_cast<std::size_t>(buf[d][3]) << 8 | buf[d][4];
                if (buf[d].size() < 5 + len) break;
                std::vector<std::uint8_t> rec(buf[d].begin(), buf[d].begin() + static_cast<std::ptrdiff_t>(5 + len));
                buf[d].erase(buf[d].begin(), buf[d].begin() + static_cast<std::ptrdiff_t>(5 + len));
                // The header still announces the full length, but half the body follows: for len
                // 80, 45 bytes are sent. Closing then leaves the client in the middle of a record.
                // The cut record is not entered in types_.
                if (mode_ == Mode::truncateServer && d == 1) {
                    SendAll(to[d], rec.data(), 5 + len / 2);
                    open = false;
                    break;
                }
                const bool tamper = (mode_ == Mode::tamperClientToServer && d == 0) ||
                                    (mode_ == Mode::tamperServerToClient && d == 1);
                // Type 23 is application data. Handshake records pass unchanged, so the handshake
                // can complete and the damage meets the record protection. For len 64 the byte at
                // index 37 is changed; flipping one bit always alters it, and `flipped` limits
                // this to one record per connection.
                if (tamper && !flipped && rec[0] == 23 && len > 0) {
                    rec[5 + len / 2] ^= 0x01;
                    flipped = true;
                }
                {
                    std::lock_guard lk(mu_);
                    // Noted before sending, so a record whose sending then fails is in the list
                    // too.
                    types_[d].push_back(rec[0]);
                }
                if (!SendAll(to[d], rec.data(), rec.size())) open = false;
            }
        }
    }
    ::close(c);
    ::close(s);
}

}  // namespace tlspeer
