#pragma once
// A real SNMP agent for tests and benchmarks: snmpd in the foreground on a free loopback UDP port
// with a configuration of its own (a community, an SNMPv3 user with SHA and AES, fixed values),
// and snmpget/snmpbulkget to read the same agent for comparison. The agent is stopped when the
// object goes away.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmord::snmp_test {

inline constexpr const char* kCommunity = "velmord-test";
inline constexpr const char* kV3User = "velmuser";
inline constexpr const char* kV3AuthPass = "authpass-123";
inline constexpr const char* kV3PrivPass = "privpass-456";
inline constexpr const char* kBase = ".1.3.6.1.4.1.53864";  // the agent's test values live here

// The full path of a program on PATH (or in the sbin folders, where Debian puts snmpd), or "".
inline std::string find_program(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
        start = end + 1;
    }
    return {};
}

// Runs a command line (no shell quoting inside the arguments is needed: each is quoted here) and
// returns its standard output.
inline std::string run_capture(const std::vector<std::string>& args, int* status = nullptr) {
    std::string cmd;
    for (const auto& a : args) {
        std::string q = "'";
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += q + "' ";
    }
    cmd += "2>/dev/null";
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    int st = ::pclose(f);
    if (status) *status = st;
    return out;
}

// A UDP port on 127.0.0.1 that was free a moment ago.
inline int free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

class Snmpd {
  public:
    // extra_config: more snmpd.conf lines (override and pass lines for the values a test sets);
    // "{dir}" in it stands for the agent's folder, where files (name, text; made executable) are
    // written first. Throws when snmpd or snmpget is missing or the agent does not come up.
    explicit Snmpd(std::string extra_config,
                   const std::vector<std::pair<std::string, std::string>>& files = {}) {
        snmpd_ = find_program("snmpd");
        snmpget_ = find_program("snmpget");
        if (snmpd_.empty())
            throw std::runtime_error("snmpd is not installed (Debian package snmpd)");
        if (snmpget_.empty())
            throw std::runtime_error("snmpget is not installed (Debian package snmp)");
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "velmord-snmpd-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("no temporary folder");
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/persist");
        for (const auto& [name, text] : files) {
            std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
            std::filesystem::permissions(dir_ + "/" + name, std::filesystem::perms::owner_all);
        }
        for (size_t at; (at = extra_config.find("{dir}")) != std::string::npos;)
            extra_config.replace(at, 5, dir_);
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(extra_config);
        if (pid_ <= 0) throw std::runtime_error("snmpd did not start; see " + dir_ + "/snmpd.log");
    }
    ~Snmpd() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Snmpd(const Snmpd&) = delete;
    Snmpd& operator=(const Snmpd&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string peer() const { return "udp:127.0.0.1:" + std::to_string(port_); }
    const std::string& dir() const { return dir_; }

    // snmpget with the test community (v2c unless args say otherwise); prints values only,
    // numbers without units, strings in hex.
    std::string get(const std::vector<std::string>& oids,
                    const std::vector<std::string>& args = {"-v2c", "-c", kCommunity}) const {
        std::vector<std::string> cmd{snmpget_, "-m",  "",   "-On", "-Oqv", "-Ot",
                                     "-Oe",    "-Ox", "-t", "2",   "-r",   "1"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        cmd.push_back(peer());
        cmd.insert(cmd.end(), oids.begin(), oids.end());
        return run_capture(cmd);
    }
    // One value as an unsigned number (a counter of the agent), or -1.
    long long get_number(const std::string& oid) const {
        std::string v = get({oid});
        try {
            return std::stoll(v);
        } catch (...) {
            return -1;
        }
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    void start(const std::string& extra_config) {
        port_ = free_udp_port();
        std::ofstream conf(dir_ + "/snmpd.conf", std::ios::trunc);
        conf << "[snmp] persistentDir " << dir_ << "/persist\n"
             << "agentAddress udp:127.0.0.1:" << port_ << "\n"
             << "rocommunity " << kCommunity << " 127.0.0.1\n"
             << "createUser " << kV3User << " SHA \"" << kV3AuthPass << "\" AES \"" << kV3PrivPass
             << "\"\n"
             << "rouser " << kV3User << " priv\n"
             << extra_config << "\n";
        conf.close();
        pid_t pid = ::fork();
        if (pid == 0) {
            std::string conf_path = dir_ + "/snmpd.conf";
            std::string log_path = dir_ + "/snmpd.log";
            ::execl(snmpd_.c_str(), "snmpd", "-f", "-C", "-c", conf_path.c_str(), "-m", "", "-Lf",
                    log_path.c_str(), "-I", "-smux,mteTrigger,mteTriggerConf",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        pid_ = pid;
        // Up once it answers a request for sysUpTime; bounded.
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            if (get_number(".1.3.6.1.2.1.1.3.0") >= 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        stop();
    }

    std::string snmpd_;
    std::string snmpget_;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace velmord::snmp_test
