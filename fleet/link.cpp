// SPDX-License-Identifier: GPL-3.0-or-later
#include "link.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

namespace fleet {

namespace {

// The longest wait between two tries: a broker back after an outage is
// found within this.
constexpr int kMaxBackoffS = 30;
// A broker that answers nothing for 1.5 keep-alives is gone (a dropped link
// that no reset announced).
constexpr int kKeepAliveS = 10;

// Runs the library's global initialisation before the first client is made. Further Links, even
// ones built on other threads, wait for that one run and do not repeat it.
void libraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// The library's error, or the system's behind it.
std::string reason(int rc)
{
    // errno may be 0 here: step() clears it before the network loop, so 0 means that no system
    // call failed and the other side simply closed.
    if (rc == MOSQ_ERR_ERRNO)
        return errno ? std::strerror(errno) : "the connection was closed";
    return mosquitto_strerror(rc);
}

// Why the broker's certificate does not verify ("certificate has expired",
// "unable to get local issuer certificate"), which the MQTT library does
// not say: a handshake of our own, against the same CA, that does not stop
// at the failure but reads the verification's result. "" when it cannot
// tell.
std::string certificateProblem(const Endpoint& broker, const std::string& caFile)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return "";
    // The same choice of CA as in setUp(), or this handshake could judge the certificate
    // differently from the library's.
    if (caFile.empty())
        SSL_CTX_load_verify_locations(ctx, nullptr, "/etc/ssl/certs");
    else
        SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
    // With SSL_VERIFY_NONE a client finishes the handshake despite a bad certificate, yet OpenSSL
    // still records the result that is read below.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::string why;
    BIO* bio = BIO_new_ssl_connect(ctx);
    SSL* ssl = nullptr;
    if (bio && BIO_get_ssl(bio, &ssl) > 0 && ssl) {
        // A colon in a host means an IPv6 address, which needs brackets to keep its colons apart
        // from the port's, as in "[::1]:8883".
        const bool v6 = broker.host.find(':') != std::string::npos;
        const std::string target =
            (v6 ? "[" + broker.host + "]" : broker.host) + ":" + std::to_string(broker.port);
        BIO_set_conn_hostname(bio, target.c_str());
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // The call fails for anything that is not an IP address, so it also serves as the test. An
        // address is checked against the certificate's IP entries; a name is checked as a host
        // name and sent to the broker as SNI, which does not take addresses.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, broker.host.c_str()) != 1) {
            X509_VERIFY_PARAM_set1_host(param, broker.host.c_str(), 0);
            SSL_set_tlsext_host_name(ssl, broker.host.c_str());
        }
        if (BIO_do_connect(bio) > 0 && BIO_do_handshake(bio) > 0) {
            const long result = SSL_get_verify_result(ssl);
            if (result != X509_V_OK)
                why = X509_verify_cert_error_string(result);
        }
    }
    // The BIO owns the SSL object, so freeing the chain frees both; ssl must not be freed on its
    // own.
    if (bio)
        BIO_free_all(bio);
    SSL_CTX_free(ctx);
    return why;
}

} // namespace

// This clock does not jump when the system time is set, so the deadlines in lost(), step() and
// close() rely on it. Its values mean nothing as dates.
int64_t monotonicNs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// Wall-clock time since 1970. It can jump when the clock is corrected, so waits should be measured
// with monotonicNs().
int64_t unixNs()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

std::string Endpoint::url() const
{
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

// Decided on the host's text alone, with no name lookup. setUp() lets a password go without TLS to
// a host accepted here.
bool Endpoint::loopback() const
{
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

std::optional<Endpoint> parseBroker(const std::string& url)
{
    Endpoint e;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        e.tls = true;
        // Set before the port is parsed, so that a port written in the URL replaces it.
        e.port = 8883;
        rest = url.substr(8);
    } else {
        return std::nullopt;
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        e.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                return std::nullopt;
            port = rest.substr(close + 2);
        }
    } else {
        const size_t colon = rest.find(':');
        e.host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port = rest.substr(colon + 1);
    }
    if (e.host.empty() || e.host.find_first_of("/@?#") != std::string::npos)
        return std::nullopt;
    if (!port.empty() || rest.find(':') != std::string::npos) {
        // At most five digits reach std::stoi, so it sees no more than 99999 and cannot throw. The
        // range check then refuses 0 and anything from 65536 up.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        e.port = std::stoi(port);
        if (e.port < 1 || e.port > 65535)
            return std::nullopt;
    }
    return e;
}

// getopt_long accepts unambiguous abbreviations, so "--password=secret" could pass for this option
// and its value for a file name. Only the full name counts: 15 characters, followed by the end of
// the word or by "=".
bool passwordFileSpelledOut(const char* optionText)
{
    return std::strncmp(optionText, "--password-file", 15) == 0 &&
           (optionText[15] == 0 || optionText[15] == '=');
}

namespace {
// A program's own options must not use these values, nor 'u', since takeConnectionOption() tells
// options apart by code alone.
enum { kCaFile = kConnectionOptionCodes, kCertFile, kKeyFile, kPasswordFile, kAllowPlain };
} // namespace

// The closing all-null row is added here. The caller's list must come without one, or getopt_long
// would stop there and not see the connection options.
std::vector<struct option> withConnectionOptions(std::initializer_list<struct option> own)
{
    std::vector<struct option> all(own);
    for (const struct option& o : {
             option{"ca-file", required_argument, nullptr, kCaFile},
             option{"cert", required_argument, nullptr, kCertFile},
             option{"key", required_argument, nullptr, kKeyFile},
             option{"username", required_argument, nullptr, 'u'},
             option{"password-file", required_argument, nullptr, kPasswordFile},
             option{"allow-plain-password", no_argument, nullptr, kAllowPlain},
             option{nullptr, 0, nullptr, 0},
         })
        all.push_back(o);
    return all;
}

// Returns true when the code is a connection option, even if its use was wrong, so the caller must
// look at error as well. Call it right after getopt_long, because it reads optarg and optind as
// that call left them.
bool takeConnectionOption(int code, const std::string& arg, char** argv, Credentials& creds,
                          std::string& error)
{
    switch (code) {
    case kCaFile:
        creds.caFile = arg;
        return true;
    case kCertFile:
        creds.certFile = arg;
        return true;
    case kKeyFile:
        creds.keyFile = arg;
        return true;
    case 'u':
        creds.username = arg;
        return true;
    // For "prog --password-file pw", optind is 3 and optarg is argv[2], so the option's own word
    // is argv[1], two back. For "prog --password-file=pw", optind is 2 and that word is one back.
    case kPasswordFile:
        // "--password-file FILE" leaves optarg as its own word, "--password-file=FILE" within it.
        if (!passwordFileSpelledOut(optarg == argv[optind - 1] ? argv[optind - 2] : argv[optind - 1]))
            error = kNoPasswordOption;
        else
            creds.passwordFile = arg;
        return true;
    case kAllowPlain:
        creds.allowPlainPassword = true;
        return true;
    default:
        return false;
    }
}

// The password is the file's first line, without its line end; a '\r' left by Windows line ends
// would otherwise become part of it. An empty first line is an error, not an empty password.
bool readPassword(const std::string& path, std::string& password, std::string& why)
{
    std::ifstream in(path);
    if (!in) {
        why = "--password-file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty()) {
        why = "--password-file " + path + ": the file holds no password";
        return false;
    }
    return true;
}

Link::Link(const char* program, const std::string& clientId, bool cleanSession) : program_(program)
{
    libraryOnce();
    // The library hands this pointer back to every callback as self, so the Link must stay at the
    // same address while the client exists.
    mosq_ = mosquitto_new(clientId.c_str(), cleanSession, this);
    // A constructor has no error to return; setUp() reports the missing client, so call it and
    // check its answer before will() or step().
    if (!mosq_)
        return;
    mosquitto_connect_callback_set(mosq_, connected);
    mosquitto_disconnect_callback_set(mosq_, disconnected);
    mosquitto_publish_callback_set(mosq_, published);
    mosquitto_message_callback_set(mosq_, message);
    mosquitto_log_callback_set(mosq_, logged);
}

Link::~Link()
{
    if (mosq_)
        mosquitto_destroy(mosq_);
}

// Returns "" on success and otherwise the text to show. It must come before the first step(),
// which connects to the broker_ stored here with the TLS settings and login made here.
std::string Link::setUp(const Endpoint& broker, const Credentials& c)
{
    if (!mosq_)
        return "cannot start an MQTT client: " + std::string(std::strerror(errno));
    broker_ = broker;
    caFile_ = c.caFile;
    if (!c.username.empty() || !c.passwordFile.empty()) {
        std::string password, why;
        if (!c.passwordFile.empty() && !readPassword(c.passwordFile, password, why))
            return why;
        // Only a password is guarded; a user name alone may go over plain MQTT. Checked before the
        // login is handed to the client, so a refusal leaves nothing set.
        if (!password.empty() && !broker.tls && !broker.loopback() && !c.allowPlainPassword)
            return "a password would cross the network in clear to " + broker.url() +
                   ": use mqtts://, or --allow-plain-password on a network you trust";
        if (mosquitto_username_pw_set(mosq_, c.username.empty() ? nullptr : c.username.c_str(),
                                      password.empty() ? nullptr : password.c_str()) != MOSQ_ERR_SUCCESS)
            return "the user name or password cannot be used";
    }
    if (broker.tls) {
        const char* ca = c.caFile.empty() ? nullptr : c.caFile.c_str();
        // Exactly one of the CA file and the system's CA directory is given; the library refuses
        // to set up TLS with neither.
        const char* caPath = ca ? nullptr : "/etc/ssl/certs";
        int rc = mosquitto_tls_set(mosq_, ca, caPath, c.certFile.empty() ? nullptr : c.certFile.c_str(),
                                   c.keyFile.empty() ? nullptr : c.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return "TLS cannot be set up (--ca-file, --cert, --key): " + std::string(mosquitto_strerror(rc));
        // The broker's certificate is verified, its name included.
        mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
        mosquitto_tls_insecure_set(mosq_, false);
    } else if (!c.caFile.empty() || !c.certFile.empty()) {
        // An error and not ignored, so that nobody who asked for certificates ends up on an
        // unencrypted link.
        return "--ca-file and --cert need an mqtts:// broker";
    }
    return "";
}

// The will travels in the CONNECT packet, so set it before the first step(). It is sent with QoS 1
// and retained, so later subscribers see it too. The broker publishes it when the link ends
// without a DISCONNECT, which close() sends.
void Link::will(const std::string& topic, const std::string& payload)
{
    mosquitto_will_set(mosq_, topic.c_str(), (int)payload.size(), payload.data(), 1, true);
}

void Link::say(const std::string& text)
{
    // Forgetting the last failure lets the next one be printed even if its reason is the same, as
    // after a reconnection.
    lastSaid_.clear();
    std::fprintf(stderr, "%s: %s\n", program_, text.c_str());
}

// The one place where a failed try or a broken link is recorded, reached from step(), connected()
// and disconnected(). It only schedules the next try; step() makes it.
void Link::lost(const std::string& why)
{
    // Failed tries do not count as drops, only links that had been accepted.
    if (up_)
        ++drops_;
    // With socket_ cleared, step() and disconnected() do not report the same failure a second
    // time.
    socket_ = up_ = false;
    nextTryNs_ = monotonicNs() + (int64_t)backoffS_ * 1000000000;
    // The library's own word on it (the TLS library's reason) goes in the
    // same line.
    std::string text = why;
    // This opens a second connection and holds up step() until it is done. The answer joins
    // libraryError_, giving for example "TLS: certificate verify failed: certificate has expired",
    // and so takes part in the comparison below.
    if (libraryError_.find("certificate verify failed") != std::string::npos) {
        const std::string problem = certificateProblem(broker_, caFile_);
        if (!problem.empty())
            libraryError_ += ": " + problem;
    }
    // A broker that stays away is reported once, not at every try. Where
    // the library gives its reason, that reason is what is said once: the
    // same refused certificate comes back from the library as "A TLS error
    // occurred" at one try and as "Protocol error" at the next.
    const std::string reason = libraryError_.empty() ? text : libraryError_;
    if (!libraryError_.empty())
        text += " (" + libraryError_ + ")";
    libraryError_.clear();
    if (reason != lastSaid_) {
        std::fprintf(stderr, "%s: %s; trying again in %d s, then at longer waits up to %d s\n", program_,
                     text.c_str(), backoffS_, kMaxBackoffS);
        lastSaid_ = reason;
    }
    // Doubled only after the wait was used above. From the 1 that connected() sets, the waits run
    // 1, 2, 4, 8, 16, 30, 30 seconds.
    backoffS_ = std::min(backoffS_ * 2, kMaxBackoffS);
}

// One turn of the client, to be called again and again: it waits for the next try, or connects if
// needed and then runs the network loop. The callbacks run inside it, on the caller's thread.
void Link::step(int timeoutMs)
{
    if (!socket_) {
        const int64_t now = monotonicNs();
        if (now < nextTryNs_) {
            // The added 1 rounds up: with 400000 ns left the division gives 0, and the sleep is 1
            // ms instead of a busy loop. The caller gets control back after timeoutMs at the
            // latest, even in a long backoff.
            const int64_t waitMs = std::min<int64_t>(timeoutMs, (nextTryNs_ - now) / 1000000 + 1);
            struct timespec t = {(time_t)(waitMs / 1000), (long)(waitMs % 1000) * 1000000};
            nanosleep(&t, nullptr);
            return;
        }
        // mosquitto_reconnect reuses the host, port and keep-alive that the first successful
        // mosquitto_connect stored.
        const int rc = everConnected_
                           ? mosquitto_reconnect(mosq_)
                           : mosquitto_connect(mosq_, broker_.host.c_str(), broker_.port, kKeepAliveS);
        if (rc != MOSQ_ERR_SUCCESS) {
            lost("cannot connect to " + broker_.url() + ": " + reason(rc));
            return;
        }
        everConnected_ = true;
        // The connection is open but the broker has not accepted us yet; up_ follows in
        // connected().
        socket_ = true;
    }
    // An error number left by an earlier call would otherwise be given as the reason by reason().
    errno = 0;
    const int rc = mosquitto_loop(mosq_, timeoutMs, 1);
    // disconnected() may already have called lost() during the loop; socket_ is then false and the
    // failure is not counted twice.
    if (rc != MOSQ_ERR_SUCCESS && socket_)
        lost(failure(reason(rc)));
}

// Reads up_, so its text must be made before lost() clears the flag. Both callers pass it as
// lost()'s argument, which is evaluated first.
std::string Link::failure(const std::string& why) const
{
    // A connection that never came up (a refused certificate) is said as
    // one that could not be made, whichever step it failed at.
    return (up_ ? "connection to " + broker_.url() + " lost: "
                : "cannot connect to " + broker_.url() + ": ") +
           why;
}

// Gives queued packets up to about waitMs to be written, then says goodbye with a DISCONNECT, on
// which the broker discards the will. It waits for the writing, not for acknowledgements.
void Link::close(int waitMs)
{
    if (up_) {
        const int64_t until = monotonicNs() + (int64_t)waitMs * 1000000;
        // A link that breaks meanwhile clears up_ through lost() and ends the wait early.
        while (up_ && mosquitto_want_write(mosq_) && monotonicNs() < until)
            mosquitto_loop(mosq_, 20, 1);
        mosquitto_disconnect(mosq_);
        mosquitto_loop(mosq_, 20, 1);
    }
    socket_ = up_ = false;
}

void Link::connected(mosquitto*, void* self, int rc)
{
    Link* l = static_cast<Link*>(self);
    if (rc != 0) {
        // The broker refused us (a wrong password, a client it does not
        // know): it closes the connection next.
        l->lost("the broker " + l->broker_.url() +
                " refused the connection: " + mosquitto_connack_string(rc));
        return;
    }
    // Set before onConnect runs, so the handler already finds the link up. The handler runs after
    // each accepted connection, reconnections included.
    l->up_ = true;
    l->backoffS_ = 1;
    l->say("connected to " + l->broker_.url());
    if (l->onConnect)
        l->onConnect();
}

void Link::disconnected(mosquitto*, void* self, int rc)
{
    Link* l = static_cast<Link*>(self);
    // A code of 0 is the disconnect close() asked for, which is neither a drop nor worth a
    // message.
    if (l->socket_ && rc != 0)
        l->lost(l->failure(reason(rc)));
}

void Link::published(mosquitto*, void* self, int mid)
{
    Link* l = static_cast<Link*>(self);
    if (l->onPublish)
        l->onPublish(mid);
}

// The library frees the message once this callback returns, so a handler must copy what it wants
// to keep.
void Link::message(mosquitto*, void* self, const mosquitto_message* m)
{
    Link* l = static_cast<Link*>(self);
    if (l->onMessage && m)
        l->onMessage(*m);
}

void Link::logged(mosquitto*, void* self, int level, const char* text)
{
    // What the library knows of a failure (the TLS library's reason a
    // certificate was refused) goes out with our own line.
    if (level == MOSQ_LOG_ERR && text) {
        Link* l = static_cast<Link*>(self);
        std::string t = text;
        // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
        const size_t last = t.rfind(':');
        // The example above becomes "TLS: certificate verify failed", the text lost() looks for;
        // changing the wording here can switch off its certificate check.
        if (t.rfind("OpenSSL Error", 0) == 0 && last != std::string::npos)
            t = "TLS: " + t.substr(last + 1);
        // Several errors of one failure are joined with "; " and repeats are left out. They gather
        // until lost() prints and clears them.
        if (l->libraryError_.find(t) == std::string::npos)
            l->libraryError_ += (l->libraryError_.empty() ? "" : "; ") + t;
    }
}

} // namespace fleet
