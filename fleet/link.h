// SPDX-License-Identifier: GPL-3.0-or-later
// The connection to the MQTT broker that ad_publish and ad_collect share:
// the broker's URL, TLS and credentials, and a connection that comes back
// by itself, with a growing wait between tries, whatever took it away (the
// broker restarted, the network gone, a certificate refused).
#pragma once

#include <mosquitto.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <getopt.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace fleet {

// mqtt://host[:port] (1883) or mqtts://host[:port] (8883); an IPv6 address
// in brackets.
struct Endpoint {
    bool tls = false;
    std::string host;
    int port = 1883;
    std::string url() const;
    bool loopback() const;
};
std::optional<Endpoint> parseBroker(const std::string& url);

struct Credentials {
    std::string caFile;   // TLS: the CA to verify the broker with (default: the system's)
    std::string certFile; // TLS: a client certificate ...
    std::string keyFile;  // ... and its key
    std::string username;
    std::string passwordFile; // the password: the file's first line
    bool allowPlainPassword = false;
};

// Whether the option text that getopt_long took for --password-file is
// spelled out: an abbreviation ("--password SECRET") is someone putting a
// password on the command line, refused without the value being repeated.
bool passwordFileSpelledOut(const char* optionText);
inline constexpr const char* kNoPasswordOption =
    "--password: no password on the command line, where every user sees it; --password-file FILE";

// The password of a credentials file, or the reason it cannot be read.
bool readPassword(const std::string& path, std::string& password, std::string& why);

// The options of the broker's connection that both programs take, besides
// --broker: --ca-file, --cert, --key, -u/--username, --password-file and
// --allow-plain-password. Their getopt codes are kConnectionOptionCodes and
// up ('u' for -u), clear of each program's own.
inline constexpr int kConnectionOptionCodes = 1000;
// The getopt_long table of a program: its own options, then the connection's,
// then the end.
std::vector<struct option> withConnectionOptions(std::initializer_list<struct option> own);
// Takes option `code` into `creds` if it is a connection option: true if it
// was one; `error` is then set where its value is refused. `argv` and the
// getopt state tell how the option was spelled (--password-file spelled out).
bool takeConnectionOption(int code, const std::string& arg, char** argv, Credentials& creds,
                          std::string& error);

class Link {
public:
    // `program` prefixes every message; a session of `clientId` is kept by
    // the broker across connections unless cleanSession.
    Link(const char* program, const std::string& clientId, bool cleanSession);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // TLS and credentials; "" or why they cannot be used (a password in
    // clear to a broker beyond this machine, a file that cannot be read).
    std::string setUp(const Endpoint& broker, const Credentials& creds);
    // The message the broker sends for us when the connection is lost.
    void will(const std::string& topic, const std::string& payload);

    // Runs the connection for up to timeoutMs: a connection attempt when
    // one is due, otherwise the network traffic.
    void step(int timeoutMs);
    // The broker has accepted the connection (CONNACK) and it is still up.
    bool up() const { return up_; }
    mosquitto* handle() { return mosq_; }
    // Connections lost since the start.
    uint64_t drops() const { return drops_; }

    std::function<void()> onConnect;
    std::function<void(int mid)> onPublish;
    std::function<void(const mosquitto_message&)> onMessage;

    // Sends what is queued and closes the connection cleanly.
    void close(int waitMs);

private:
    static void connected(mosquitto*, void* self, int rc);
    static void disconnected(mosquitto*, void* self, int rc);
    static void published(mosquitto*, void* self, int mid);
    static void message(mosquitto*, void* self, const mosquitto_message* m);
    static void logged(mosquitto*, void* self, int level, const char* text);
    void lost(const std::string& why);
    std::string failure(const std::string& why) const;
    void say(const std::string& text);

    const char* program_;
    mosquitto* mosq_ = nullptr;
    Endpoint broker_;
    std::string caFile_;
    bool socket_ = false; // a connection is open (perhaps not yet accepted)
    bool up_ = false;
    bool everConnected_ = false;
    int64_t nextTryNs_ = 0;
    int backoffS_ = 1;
    uint64_t drops_ = 0;
    std::string lastSaid_;
    std::string libraryError_; // what the library logged since the last report
};

int64_t monotonicNs();
int64_t unixNs();

} // namespace fleet
