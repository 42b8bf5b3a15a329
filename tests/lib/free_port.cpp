#include "tests/lib/free_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmord::testing {

namespace {

constexpr int kFloor = 10000;
constexpr time_t kStaleS = 2 * 3600;  // a reservation left behind by a killed test

std::string folder() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velmord-test-ports";
}

int ephemeral_low() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return in >> low && low > 0 ? low : 32768;
}

std::mutex mu;
std::vector<std::string>* mine = nullptr;  // the reservations of this process

void release_all() {
    std::lock_guard<std::mutex> g(mu);
    if (mine != nullptr)
        for (const std::string& f : *mine) ::unlink(f.c_str());
}

bool reserve(int port) {
    const std::string dir = folder();
    ::mkdir(dir.c_str(), 0777);
    const std::string file = dir + "/" + std::to_string(port);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        const std::string pid = std::to_string(::getpid());
        (void)!::write(fd, pid.data(), pid.size());
        ::close(fd);
        std::lock_guard<std::mutex> g(mu);
        if (mine == nullptr) {
            mine = new std::vector<std::string>;
            std::atexit(release_all);
        }
        mine->push_back(file);
        return true;
    }
    // Left behind: free it for a later pick, not for this one (two takers could race).
    struct stat st {};
    if (errno == EEXIST && ::stat(file.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime > kStaleS)
        ::unlink(file.c_str());
    return false;
}

// Binds 127.0.0.1:port (0: the kernel's pick); the port bound, or 0.
int bind_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    int got = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        got = ntohs(a.sin_port);
    ::close(fd);
    return got;
}

}  // namespace

uint16_t free_port() {
    static std::mutex pick_mu;  // the generator below is not for two threads at once
    std::lock_guard<std::mutex> pick_lock(pick_mu);
    const int low = ephemeral_low();
    static std::mt19937 rng(std::random_device{}());
    if (low - kFloor >= 1000) {
        std::uniform_int_distribution<int> pick(kFloor, low - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int port = pick(rng);
            if (!reserve(port)) continue;
            if (bind_loopback(port) == port) return static_cast<uint16_t>(port);
        }
    }
    // A machine whose ephemeral range starts low: the kernel's pick, reserved all the same.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = bind_loopback(0);
        if (port > 0 && reserve(port)) return static_cast<uint16_t>(port);
    }
    throw std::runtime_error("no free loopback port found");
}

}  // namespace velmord::testing
