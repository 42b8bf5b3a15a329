#pragma once
// A real mosquitto broker for tests and benchmarks: started in the foreground with a temporary
// configuration on free loopback ports, stopped (and its files removed) by the destructor.
//   anonymous listener  - anyone may connect
//   password listener   - user "velmord" with password kPassword only
//   TLS listener        - server certificate of a test CA made with openssl, anonymous
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmord::mqtt_test {

inline constexpr const char* kUser = "velmord";
inline constexpr const char* kPassword = "s3cret-Pa55";

// Calls pred every 20 ms until it is true or limit has passed; returns its last result.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// A free TCP port on 127.0.0.1 (bound and released).
int free_port();

// Runs a shell command line; throws when it fails.
void run(const std::string& command);

class TestBroker {
  public:
    // with_tls: also make the CA and the TLS listener (a few openssl calls).
    explicit TestBroker(bool with_tls = true);
    ~TestBroker();
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    void start();  // throws when the broker does not listen within 10 s
    void stop();   // SIGTERM, bounded wait, then SIGKILL
    void pause();  // SIGSTOP: connections stay open but nothing answers
    void resume();
    bool running() const { return pid_ > 0; }

    int port() const { return port_; }          // anonymous
    int pwd_port() const { return pwd_port_; }  // user and password
    int tls_port() const { return tls_port_; }  // TLS, anonymous
    const std::string& dir() const { return dir_; }
    std::string ca_file() const { return dir_ + "/ca.pem"; }
    std::string other_ca_file() const { return dir_ + "/other-ca.pem"; }
    std::string log_file() const { return dir_ + "/broker.log"; }
    std::string log_text() const;

  private:
    std::string dir_;
    int port_ = 0, pwd_port_ = 0, tls_port_ = 0;
    bool tls_ = false;
    pid_t pid_ = -1;
};

// A publishing client on one connection, so that messages arrive in the order they were sent.
// publish() waits (bounded) until the broker has acknowledged the message (QoS 1).
class TestPublisher {
  public:
    explicit TestPublisher(int port);
    ~TestPublisher();
    void publish(const std::string& topic, const std::string& payload, bool retain = false);

  private:
    struct Impl;
    Impl* impl_;
};

// Starts "mosquitto_sub" for one topic on the anonymous listener and returns the first count
// messages it prints ("topic payload" lines), or fewer after limit.
std::vector<std::string> subscribe_and_read(int port, const std::string& topic, int count,
                                            std::chrono::milliseconds limit);

}  // namespace velmord::mqtt_test
