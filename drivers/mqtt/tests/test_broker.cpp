/*
 * Runs a real mosquitto broker and its command-line clients as child processes for tests.
 * TestBroker's constructor makes a temporary directory, picks distinct free ports, optionally
 * builds test certificates with openssl, and writes a password file and a configuration. start()
 * spawns the broker and polls until every listener accepts connections; stop(), also run by the
 * destructor, ends the process before the directory is removed. TestPublisher keeps one
 * libmosquitto connection whose network-thread callbacks hand acknowledgements to the caller
 * through a mutex and condition variable, and subscribe_and_read() collects mosquitto_sub output
 * through a pipe.
 */
#include "drivers/mqtt/tests/test_broker.h"
#include "tests/lib/free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmord::mqtt_test {

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (pred()) return true;
        // The predicate is checked once more after the deadline, so a condition that became true
        // during the last sleep still counts; with a zero limit pred runs twice.
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int free_port() {
    return velmord::testing::free_port();
}

void run(const std::string& command) {
    // A nonzero result covers a command that exits with an error as well as one that could not be
    // run at all.
    int rc = std::system(command.c_str());
    if (rc != 0)
        throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command);
}

namespace {

bool port_open(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

void require_tool(const char* name) {
    // command -v is a shell builtin, so the lookup uses the same PATH that the later spawns and
    // std::system calls search.
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error(std::string(name) +
                                 " is missing: run scripts/install-deps.sh (Debian packages "
                                 "mosquitto, mosquitto-clients, openssl)");
}

// A CA and a certificate it signs for 127.0.0.1 and localhost (EC keys: quick to make).
void make_ca(const std::string& dir, const std::string& name, bool with_server) {
    const std::string q = " >/dev/null 2>&1";
    // Self-signed CA certificate and key named after name, valid for two days; -nodes leaves the
    // key unencrypted so the broker can load it without a passphrase.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=" +
        name + " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name + ".pem" + q);
    // "other-ca" stops here, leaving a CA that did not sign the server certificate.
    if (!with_server) return;
    std::ofstream(dir + "/san.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
        " -keyout " +
        dir + "/server.key -out " + dir + "/server.csr" + q);
    // -CAcreateserial writes a serial file beside the CA on first use; the server certificate gets
    // the same two-day validity.
    run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/" + name + ".pem -CAkey " +
        dir + "/" + name + ".key -CAcreateserial -days 2 -extfile " + dir + "/san.ext -out " + dir +
        "/server.pem" + q);
}

}  // namespace

// Only files are prepared here; the broker process begins with start().
TestBroker::TestBroker(bool with_tls) : tls_(with_tls) {
    require_tool("mosquitto");
    require_tool("mosquitto_passwd");
    char tmpl[] = "/tmp/velmord-mqtt-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::set<int> taken;
    // free_port() binds and releases a port, so two calls can return the same number; the set
    // makes pick retry until each listener has its own port.
    auto pick = [&] {
        int p;
        do p = free_port();
        while (!taken.insert(p).second);
        return p;
    };
    port_ = pick();
    pwd_port_ = pick();
    // Without TLS, tls_port_ stays 0 and no certificates are made.
    if (tls_) {
        require_tool("openssl");
        tls_port_ = pick();
        make_ca(dir_, "ca", true);
        make_ca(dir_, "other-ca", false);
    }
    run("mosquitto_passwd -c -b " + dir_ + "/passwd " + kUser + " " + kPassword +
        " >/dev/null 2>&1");
    // Keeps the password file readable by its owner only.
    chmod((dir_ + "/passwd").c_str(), 0600);

    std::ofstream conf(dir_ + "/mosquitto.conf");
    // Started as root, the broker would switch to a user that cannot read our files.
    if (geteuid() == 0) conf << "user root\n";
    // With per_listener_settings, allow_anonymous and password_file apply to the listener line
    // just before them, which is why each listener precedes its own settings. Persistence stores
    // the broker's state in the temporary directory, so retained messages can outlast a stop() and
    // start() on the same object.
    conf << "per_listener_settings true\n"
         << "persistence true\npersistence_location " << dir_ << "/\n"
         << "log_dest file " << log_file() << "\nlog_type all\nconnection_messages true\n"
         << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
         << "listener " << pwd_port_ << " 127.0.0.1\nallow_anonymous false\npassword_file " << dir_
         << "/passwd\n";
    if (tls_)
        conf << "listener " << tls_port_ << " 127.0.0.1\nallow_anonymous true\ncafile " << dir_
             << "/ca.pem\ncertfile " << dir_ << "/server.pem\nkeyfile " << dir_ << "/server.key\n";
}

// Exceptions from stop() are swallowed because a destructor must not throw; the error_code form of
// remove_all ignores a failed removal the same way.
TestBroker::~TestBroker() {
    try {
        stop();
    } catch (...) {
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void TestBroker::start() {
    // A second start() while the broker runs does nothing.
    if (pid_ > 0) return;
    std::string conf = dir_ + "/mosquitto.conf";
    const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Broker stdout is discarded and stderr is appended to stderr.txt, which is quoted in the
    // error when the broker does not come up.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "mosquitto", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("mosquitto could not be started");
    pid_ = pid;
    bool up = wait_until(
        [&] {
            int status;
            // A child that has already exited is reaped here and pid_ set to -1, ending the wait
            // at once, so a broken configuration fails without waiting the full 10 s.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            // Every listener must accept a connection; the TLS port is only checked when tls_ is
            // set.
            return port_open(port_) && port_open(pwd_port_) && (!tls_ || port_open(tls_port_));
        },
        std::chrono::seconds(10));
    // Covers both a timeout and an early exit; in the second case stop() does nothing because pid_
    // is already -1.
    if (!up || pid_ < 0) {
        std::ifstream err(dir_ + "/stderr.txt");
        std::stringstream ss;
        ss << err.rdbuf();
        stop();
        throw std::runtime_error("mosquitto did not start: " + ss.str() + log_text());
    }
}

void TestBroker::stop() {
    if (pid_ <= 0) return;
    // SIGCONT comes first because a broker frozen by pause() would not act on SIGTERM until
    // continued.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    int status;
    bool gone = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                           std::chrono::seconds(5));
    if (!gone) {
        // The blocking waitpid after SIGKILL reaps the child so no zombie remains.
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

void TestBroker::pause() {
    // With no running child, pause() and resume() do nothing.
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void TestBroker::resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
}

// A missing or unreadable log gives an empty string.
std::string TestBroker::log_text() const {
    std::ifstream in(log_file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// State shared by the calling thread and libmosquitto's network thread; mu guards acked and
// connected, and cv wakes the waits in the constructor and publish().
struct TestPublisher::Impl {
    mosquitto* m = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    // Message ids acknowledged by the broker; entries are never removed.
    std::set<int> acked;
    bool connected = false;
};

TestPublisher::TestPublisher(int port) : impl_(new Impl) {
    mosquitto_lib_init();
    // Clean session is requested, and impl_ becomes the userdata that each capture-less callback
    // receives as its void* and casts back to Impl.
    impl_->m = mosquitto_new(nullptr, true, impl_);
    mosquitto_int_option(impl_->m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_publish_callback_set(impl_->m, [](mosquitto*, void* o, int mid) {
        auto* i = static_cast<Impl*>(o);
        std::lock_guard<std::mutex> g(i->mu);
        i->acked.insert(mid);
        i->cv.notify_all();
    });
    mosquitto_connect_callback_set(impl_->m, [](mosquitto*, void* o, int rc) {
        auto* i = static_cast<Impl*>(o);
        std::lock_guard<std::mutex> g(i->mu);
        // Only rc 0 sets connected; any refusal leaves it false, so the constructor's wait runs
        // out and throws.
        i->connected = rc == 0;
        i->cv.notify_all();
    });
    if (mosquitto_connect(impl_->m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("publisher cannot connect");
    // The CONNACK and all later acknowledgements are handled on the thread started here.
    mosquitto_loop_start(impl_->m);
    std::unique_lock<std::mutex> g(impl_->mu);
    // The predicate form tolerates spurious wakeups and a callback that ran before the wait began.
    if (!impl_->cv.wait_for(g, std::chrono::seconds(5), [&] { return impl_->connected; }))
        throw std::runtime_error("publisher not acknowledged");
}

TestPublisher::~TestPublisher() {
    // Disconnect, join the network thread, free the client, and only then free Impl, which the
    // callbacks use until the thread has ended.
    mosquitto_disconnect(impl_->m);
    mosquitto_loop_stop(impl_->m, false);
    mosquitto_destroy(impl_->m);
    delete impl_;
}

void TestPublisher::publish(const std::string& topic, const std::string& payload, bool retain) {
    int mid = 0;
    // QoS 1 makes the broker answer with a PUBACK carrying mid, which the publish callback
    // records.
    if (mosquitto_publish(impl_->m, &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("publish failed");
    // The lock is taken after publishing, but an acknowledgement that already arrived is still
    // found in acked.
    std::unique_lock<std::mutex> g(impl_->mu);
    if (!impl_->cv.wait_for(g, std::chrono::seconds(5), [&] { return impl_->acked.count(mid); }))
        throw std::runtime_error("publish not acknowledged");
}

std::vector<std::string> subscribe_and_read(int port, const std::string& topic, int count,
                                            std::chrono::milliseconds limit) {
    require_tool("mosquitto_sub");
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::string port_text = std::to_string(port), count_text = std::to_string(count);
    // mosquitto_sub's -W takes whole seconds; dividing and adding one rounds up, e.g. 1500 ms
    // gives 2 and 500 ms gives 1, so its own timeout is never shorter than limit.
    std::string wait_text = std::to_string(limit.count() / 1000 + 1);
    // -v prints each message as topic then payload; -C exits after count messages.
    const char* argv[] = {"mosquitto_sub",
                          "-h",
                          "127.0.0.1",
                          "-p",
                          port_text.c_str(),
                          "-t",
                          topic.c_str(),
                          "-v",
                          "-C",
                          count_text.c_str(),
                          "-W",
                          wait_text.c_str(),
                          nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the pipe's write end, and its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid;
    int rc = posix_spawnp(&pid, "mosquitto_sub", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end so that read() sees end of file once mosquitto_sub exits.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("mosquitto_sub could not be started");
    }
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        // A 50 ms poll keeps the deadline checked even when nothing arrives.
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            ssize_t n = read(fds[0], buf, sizeof buf);
            // Zero is end of file, e.g. after mosquitto_sub printed count messages and exited.
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    close(fds[0]);
    // The subscriber may still run after the deadline; SIGTERM and waitpid end and reap it either
    // way.
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    std::stringstream ss(out);
    // A payload that contains newlines yields several entries.
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
}

}  // namespace velmord::mqtt_test
