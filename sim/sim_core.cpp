/*
 * Emulates metering devices on a line. A registry maps kind names to factories that build SimMeter
 * objects. SimServer::configure reads the JSON configuration into slots, each holding a meter, its
 * misbehaviour and a request count. open_line then opens either a pseudo-terminal or a TCP
 * listener, and serve polls it, gathers bytes and hands each CRC-closed frame to the first meter
 * that accepts it. answer applies the slot's misbehaviour to the meter's reply before writing it.
 * mutex_ guards the slots, because the control thread changes misbehaviour while serve runs.
 */
#include "sim/sim_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "drivers/line/transport.h"

namespace velmord::sim {

// ---- kinds ----

namespace {
// Function-local statics are built on first use, so registering a kind works even when it happens
// during static initialisation elsewhere.
std::mutex& kinds_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, SimMeterFactory>& kinds() {
    static std::map<std::string, SimMeterFactory> k;
    return k;
}
}  // namespace

// A kind registered twice keeps only the latest factory; the result is true in every case.
bool register_sim_meter_kind(const std::string& kind, SimMeterFactory factory) {
    std::lock_guard<std::mutex> lock(kinds_mutex());
    kinds()[kind] = std::move(factory);
    return true;
}

// The factory is copied out under the lock and called after the lock is released, so a factory
// that itself takes the registry lock cannot deadlock; an unknown kind gives nullptr.
std::unique_ptr<SimMeter> make_sim_meter(const std::string& kind, const rapidjson::Value& meter) {
    SimMeterFactory f;
    {
        std::lock_guard<std::mutex> lock(kinds_mutex());
        auto it = kinds().find(kind);
        if (it == kinds().end()) return nullptr;
        f = it->second;
    }
    return f(meter);
}

// Names come out in std::map order, that is, sorted.
std::vector<std::string> sim_meter_kinds() {
    std::lock_guard<std::mutex> lock(kinds_mutex());
    std::vector<std::string> out;
    for (const auto& k : kinds()) out.push_back(k.first);
    return out;
}

std::string sim_crc16(const std::string& body) {
    return frame_crc16(body);
}
// sim_crc16 returns only the check bytes of body, while this returns body followed by them.
std::string sim_with_crc(const std::string& body) {
    return body + frame_crc16(body);
}

// ---- configuration ----

namespace {
// An absent key gives def, and true or false count as 1 or 0; any other type throws an error that
// names the key.
int32_t int_member(const rapidjson::Value& obj, const char* key, int32_t def) {
    auto it = obj.FindMember(key);
    if (it == obj.MemberEnd()) return def;
    if (it->value.IsInt()) return it->value.GetInt();
    if (it->value.IsBool()) return it->value.GetBool() ? 1 : 0;
    throw std::runtime_error(std::string("\"") + key + "\" must be an integer");
}
// An absent key gives def, and any nonzero integer counts as true; any other type throws.
bool bool_member(const rapidjson::Value& obj, const char* key, bool def) {
    auto it = obj.FindMember(key);
    if (it == obj.MemberEnd()) return def;
    if (it->value.IsBool()) return it->value.GetBool();
    if (it->value.IsInt()) return it->value.GetInt() != 0;
    throw std::runtime_error(std::string("\"") + key + "\" must be true or false");
}
}  // namespace

// Only the keys present overwrite m, so a "set" command changes just the fields it names and keeps
// the rest; other keys are ignored. every below 1 becomes 1, keeping answer's modulo from dividing
// by zero.
Misbehaviour parse_misbehaviour(const rapidjson::Value& obj, Misbehaviour m) {
    if (!obj.IsObject()) throw std::runtime_error("\"misbehave\" must be an object");
    m.no_reply = bool_member(obj, "no_reply", m.no_reply);
    m.wrong_crc = bool_member(obj, "wrong_crc", m.wrong_crc);
    m.echo = bool_member(obj, "echo", m.echo);
    m.split_pause_ms = int_member(obj, "split_pause_ms", m.split_pause_ms);
    m.delay_ms = int_member(obj, "delay_ms", m.delay_ms);
    m.garbage = int_member(obj, "garbage", m.garbage);
    m.drop_connection = bool_member(obj, "drop_connection", m.drop_connection);
    m.every = int_member(obj, "every", m.every);
    m.command = int_member(obj, "command", m.command);
    if (m.every < 1) m.every = 1;
    return m;
}

// Only the line descriptors are closed here; serve closes its own client connection.
SimServer::~SimServer() {
    for (int fd : {master_, slave_, listen_})
        if (fd >= 0) ::close(fd);
}

// Settings left out keep the values already held in line_, and a missing "meters" leaves the
// server with no meters. An error thrown midway keeps the meters added before it in slots_.
void SimServer::configure(const std::string& json_text) {
    rapidjson::Document doc;
    doc.Parse(json_text.c_str(), json_text.size());
    if (doc.HasParseError() || !doc.IsObject())
        throw std::runtime_error("configuration is not a JSON object");
    auto line = doc.FindMember("line");
    if (line != doc.MemberEnd()) {
        if (!line->value.IsString())
            throw std::runtime_error("\"line\" must be \"pty\" or \"tcp\"");
        line_.kind = line->value.GetString();
        if (line_.kind != "pty" && line_.kind != "tcp")
            throw std::runtime_error("\"line\" must be \"pty\" or \"tcp\"");
    }
    line_.tcp_port = int_member(doc, "tcp_port", line_.tcp_port);
    line_.baud = int_member(doc, "baud", line_.baud);
    auto host = doc.FindMember("tcp_host");
    if (host != doc.MemberEnd() && host->value.IsString()) line_.tcp_host = host->value.GetString();
    auto meters = doc.FindMember("meters");
    if (meters == doc.MemberEnd()) return;
    if (!meters->value.IsArray()) throw std::runtime_error("\"meters\" must be an array");
    for (const auto& m : meters->value.GetArray()) {
        if (!m.IsObject()) throw std::runtime_error("each meter must be an object");
        auto kind = m.FindMember("kind");
        if (kind == m.MemberEnd() || !kind->value.IsString())
            throw std::runtime_error("a meter without \"kind\"");
        auto meter = make_sim_meter(kind->value.GetString(), m);
        if (!meter)
            throw std::runtime_error(std::string("unknown meter kind \"") +
                                     kind->value.GetString() + "\"");
        // A meter without "misbehave" gets the default Misbehaviour.
        Misbehaviour mis;
        auto mb = m.FindMember("misbehave");
        if (mb != m.MemberEnd()) mis = parse_misbehaviour(mb->value);
        add_meter(std::move(meter), mis);
    }
}

void SimServer::add_meter(std::unique_ptr<SimMeter> meter, const Misbehaviour& mis) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.push_back(Slot{std::move(meter), mis, 0});
}

size_t SimServer::meter_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.size();
}

void SimServer::set_misbehaviour(size_t index, const Misbehaviour& mis) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An index out of range is ignored without an error, and misbehaviour() then returns the
    // defaults.
    if (index < slots_.size()) slots_[index].mis = mis;
}

Misbehaviour SimServer::misbehaviour(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < slots_.size() ? slots_[index].mis : Misbehaviour{};
}

uint64_t SimServer::requests(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < slots_.size() ? slots_[index].requests : 0;
}

// ---- line ----

std::string SimServer::open_line() {
    // name receives the slave path, which main prints for clients to open.
    if (line_.kind == "pty") {
        char name[256];
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
        // Raw until the client sets its own mode, so nothing is echoed or translated; the slave
        // stays open here so the line survives clients that close and reopen it.
        termios t{};
        ::tcgetattr(slave_, &t);
        cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        return name;
    }
    // With tcp_port 0 the kernel picks a free port; getsockname reads it back so the caller learns
    // which one.
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(line_.tcp_port));
    // inet_pton returns 1 only for a valid dotted IPv4 address; host names are rejected.
    if (::inet_pton(AF_INET, line_.tcp_host.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("\"tcp_host\" must be an IPv4 address");
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 4) != 0)
        throw std::runtime_error(std::string("bind/listen: ") + std::strerror(errno));
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    return std::to_string(ntohs(a.sin_port));
}

namespace {
void sleep_ms(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
void sleep_us(int64_t us) {
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// EINTR retries at once, and EAGAIN waits up to 100 ms for the descriptor to become writable. A
// write of zero or any other error returns false.
bool write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t r = ::write(fd, s.data() + done, s.size() - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Drops every byte waiting on fd.
void drain_input(int fd) {
    // At most 64 reads of 1024 bytes are made, and the loop stops as soon as nothing more is
    // waiting.
    char junk[1024];
    pollfd p{fd, POLLIN, 0};
    for (int i = 0; i < 64 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN); ++i)
        if (::read(fd, junk, sizeof junk) <= 0) break;
}
}  // namespace

// The misbehaviour is applied only on every n-th request: with every = 3, requests 3, 6 and 9
// misbehave. With command >= 0, it is applied only to requests whose command_of equals it. The
// result is false only when serve should close the TCP connection.
bool SimServer::answer(int fd, Slot& slot, const std::string& request) {
    Misbehaviour mis;
    std::optional<std::string> reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++slot.requests;
        mis = slot.mis;
        if (slot.requests % static_cast<uint64_t>(mis.every) != 0) mis = Misbehaviour{};
        if (mis.command >= 0 && slot.meter->command_of(request) != mis.command)
            mis = Misbehaviour{};
        // The reply is built under the lock, since set_misbehaviour and requests() run on other
        // threads.
        reply = slot.meter->reply(request, std::chrono::system_clock::now());
    }
    // drop_connection has effect only on TCP; on a pseudo-terminal the reply goes on unchanged.
    if (mis.drop_connection && line_.kind == "tcp") return false;
    // A meter that returns no reply stays silent, just as with no_reply.
    if (mis.no_reply || !reply) return true;
    std::string out = *reply;
    // XOR with a nonzero value always changes the last check byte.
    if (mis.wrong_crc && !out.empty()) out.back() = static_cast<char>(out.back() ^ 0x5A);
    if (mis.echo) out = request + out;
    // Garbage is prefixed after the echo, so the line carries garbage, then the request, then the
    // reply with its spoiled CRC.
    if (mis.garbage > 0) {
        std::string junk;
        for (int32_t i = 0; i < mis.garbage; ++i) junk += static_cast<char>(rng_() & 0xFF);
        out = junk + out;
    }
    if (mis.delay_ms > 0) {
        sleep_ms(mis.delay_ms);
        // A meter busy with a late reply does not hear the line: requests sent meanwhile are
        // lost, so the late reply arrives on its own, as the answer to whatever was asked last.
        drain_input(fd);
    }
    // For example, an 8-byte request and a 7-byte reply at 9600 baud take 15 * 11 * 1000000 / 9600
    // = 17187 microseconds.
    if (line_.baud > 0)  // wire time of the request and the reply, 11 bits a byte
        sleep_us(static_cast<int64_t>(request.size() + out.size()) * 11 * 1000000 / line_.baud);
    // A 7-byte reply goes out as 3 bytes, the pause, then 4 bytes.
    if (mis.split_pause_ms > 0 && out.size() >= 2) {
        size_t half = out.size() / 2;
        if (!write_all(fd, out.substr(0, half))) return false;
        sleep_ms(mis.split_pause_ms);
        return write_all(fd, out.substr(half));
    }
    return write_all(fd, out);
}

// Suffixes are tried from the longest down, and each must be at least 3 bytes. The first one that
// passes the CRC and is accepted by some meter is answered, and the whole buffer is cleared.
bool SimServer::handle_input(int fd, std::string& buffer) {
    // A request is a CRC-closed frame at the end of what has arrived; bytes before it (noise,
    // a partial earlier frame) are skipped.
    for (size_t start = 0; start + 3 <= buffer.size(); ++start) {
        std::string frame = buffer.substr(start);
        if (!frame_crc_ok(frame)) continue;
        Slot* target = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& s : slots_)
                if (s.meter->accepts(frame)) {
                    target = &s;
                    break;
                }
        }
        if (!target) continue;
        buffer.clear();
        return answer(fd, *target, frame);
    }
    // With no frame found, a buffer grown past 1024 bytes keeps only its last 512; for example,
    // 1100 bytes lose the first 588.
    if (buffer.size() > 1024) buffer.erase(0, buffer.size() - 512);
    return true;
}

void SimServer::serve(const std::atomic<bool>& stop) {
    int conn = -1;
    std::string buffer;
    auto last_byte = std::chrono::steady_clock::now();
    while (!stop.load()) {
        // Two entries are enough because open_line opens either the pseudo-terminal master or the
        // listener, never both.
        pollfd p[2];
        nfds_t n = 0;
        if (master_ >= 0) p[n++] = {master_, POLLIN, 0};
        if (listen_ >= 0) p[n++] = {listen_, POLLIN, 0};
        if (conn >= 0) p[n++] = {conn, POLLIN, 0};
        // The 50 ms timeout lets the loop notice stop and the 200 ms pause; a poll error other
        // than EINTR ends serving.
        int r = ::poll(p, n, 50);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) {
            // A pause on the line ends any partial request.
            if (!buffer.empty() &&
                std::chrono::steady_clock::now() - last_byte > std::chrono::milliseconds(200))
                buffer.clear();
            if (master_ >= 0 && r == 0) continue;
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (p[i].fd == listen_) {
                int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    // A converter serves one client: a new connection replaces the old one.
                    if (conn >= 0) ::close(conn);
                    // TCP_NODELAY sends small replies and each half of a split reply at once,
                    // instead of holding them to merge with later data.
                    conn = c;
                    int one = 1;
                    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    buffer.clear();
                }
                continue;
            }
            char chunk[1024];
            ssize_t got = ::read(p[i].fd, chunk, sizeof chunk);
            if (got <= 0) {
                if (p[i].fd == conn) {
                    ::close(conn);
                    conn = -1;
                    buffer.clear();
                } else {
                    // The pause keeps a master that keeps reporting hang-up from spinning the
                    // loop.
                    sleep_ms(20);  // pty without a client on the other side
                }
                continue;
            }
            buffer.append(chunk, static_cast<size_t>(got));
            last_byte = std::chrono::steady_clock::now();
            // A failed write or a dropped connection closes only a TCP client; on the
            // pseudo-terminal, serving goes on.
            if (!handle_input(p[i].fd, buffer) && p[i].fd == conn) {
                ::close(conn);
                conn = -1;
                buffer.clear();
            }
        }
    }
    if (conn >= 0) ::close(conn);
}

}  // namespace velmord::sim
