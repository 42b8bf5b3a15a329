// modbus_sim: Modbus devices (units) with a register map, on a pseudo-terminal (RTU) or a TCP port.
//
//   modbus_sim CONFIG.json [--seconds N]
//
// Prints "PTY <slave path>" or "TCP <port>" once serving, then serves until SIGTERM/SIGINT, "quit"
// on standard input, or N seconds (default: one hour). Standard input also takes
// "set <unit index> <misbehave JSON object>" (answered "OK" or "ERROR <reason>"). See README.md.
//
// libmodbus answers each request from the unit's register map (modbus_reply); the reply is taken
// through a socket pair so that the fault modes can hold it back, delay or spoil it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "drivers/line/transport.h"
#include "drivers/modbus/modbus_map.h"

namespace {

using Clock = std::chrono::steady_clock;
std::atomic<bool> g_stop{false};
void on_signal(int) {
    g_stop = true;
}

struct Misbehave {
    bool no_reply = false;
    bool wrong_crc = false;   // RTU: the last check byte is spoiled
    int32_t exception = 0;    // every request answered with this exception code
    int32_t delay_ms = 0;     // extra wait before replying
    int32_t every = 1;        // misbehave only on every n-th request
};

// A value of the map that changes: `step` per second from `value`.
struct Moving {
    velmord::ModbusTag tag;
    double value = 0.0;
    double step = 0.0;
};

struct Unit {
    int32_t id = 1;
    modbus_mapping_t* map = nullptr;
    std::vector<Moving> moving;
    Misbehave misbehave;
    uint64_t requests = 0;
};

Misbehave parse_misbehave(const rapidjson::Value& v, Misbehave m) {
    if (!v.IsObject()) throw std::runtime_error("misbehave is no object");
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
        const std::string k = it->name.GetString();
        const rapidjson::Value& x = it->value;
        if (k == "no_reply" && x.IsBool())
            m.no_reply = x.GetBool();
        else if (k == "wrong_crc" && x.IsBool())
            m.wrong_crc = x.GetBool();
        else if (k == "exception" && x.IsInt())
            m.exception = x.GetInt();
        else if (k == "delay_ms" && x.IsInt())
            m.delay_ms = x.GetInt();
        else if (k == "every" && x.IsInt() && x.GetInt() > 0)
            m.every = x.GetInt();
        else
            throw std::runtime_error("unknown misbehave key or value: " + k);
    }
    return m;
}

void store(Unit& u, const velmord::ModbusTag& t, double value) {
    if (t.function == 1 || t.function == 2) {
        uint8_t* bits = t.function == 1 ? u.map->tab_bits : u.map->tab_input_bits;
        const int start = t.function == 1 ? u.map->start_bits : u.map->start_input_bits;
        bits[t.address - start] = value != 0 ? 1 : 0;
        return;
    }
    uint16_t* regs = t.function == 3 ? u.map->tab_registers : u.map->tab_input_registers;
    const int start = t.function == 3 ? u.map->start_registers : u.map->start_input_registers;
    if (t.type == velmord::ModbusType::Bool) {
        uint16_t& w = regs[t.address - start];
        const uint16_t mask = static_cast<uint16_t>(1u << std::max(t.bit, 0));
        w = value != 0 ? static_cast<uint16_t>(w | mask) : static_cast<uint16_t>(w & ~mask);
        return;
    }
    if (auto words = velmord::modbus_encode_words(t, value))
        for (size_t i = 0; i < words->size(); ++i) regs[t.address - start + i] = (*words)[i];
}

Unit parse_unit(const rapidjson::Value& v) {
    Unit u;
    if (const rapidjson::Value* id = velmord::json_member(v, "unit_id")) u.id = id->GetInt();
    const rapidjson::Value* values = velmord::json_member(v, "values");
    std::vector<Moving> all;
    if (values != nullptr && values->IsArray()) {
        for (const auto& e : values->GetArray()) {
            velmord::ModbusTagRead r = velmord::modbus_read_tag(e);
            if (!r.tag) throw std::runtime_error("value: " + r.problem);
            Moving m;
            m.tag = *r.tag;
            const rapidjson::Value* x = velmord::json_member(e, "Value");
            m.value = x != nullptr && x->IsNumber() ? x->GetDouble() : 0.0;
            const rapidjson::Value* s = velmord::json_member(e, "Step");
            m.step = s != nullptr && s->IsNumber() ? s->GetDouble() : 0.0;
            all.push_back(m);
        }
    }
    // One range per table, from the lowest to the highest address given (at least `size`).
    int lo[5] = {0, 65536, 65536, 65536, 65536}, hi[5] = {0, -1, -1, -1, -1};
    for (const Moving& m : all) {
        const int f = m.tag.function;
        lo[f] = std::min(lo[f], m.tag.address);
        hi[f] = std::max(hi[f], m.tag.address + velmord::modbus_tag_span(m.tag) - 1);
    }
    if (const rapidjson::Value* size = velmord::json_member(v, "size")) {
        for (int f = 1; f <= 4; ++f) {
            lo[f] = std::min(lo[f], 0);
            hi[f] = std::max(hi[f], size->GetInt() - 1);
        }
    }
    auto n = [&](int f) { return hi[f] >= lo[f] ? hi[f] - lo[f] + 1 : 0; };
    auto s = [&](int f) { return hi[f] >= lo[f] ? lo[f] : 0; };
    u.map = modbus_mapping_new_start_address(s(1), n(1), s(2), n(2), s(3), n(3), s(4), n(4));
    if (u.map == nullptr) throw std::runtime_error("no memory for the register map");
    for (const Moving& m : all) {
        store(u, m.tag, m.value);
        if (m.step != 0.0) u.moving.push_back(m);
    }
    if (const rapidjson::Value* mb = velmord::json_member(v, "misbehave"))
        u.misbehave = parse_misbehave(*mb, {});
    return u;
}

// The expected length of an RTU request from its first bytes; 0 while unknown, -1 for a function
// the simulator does not take.
int rtu_request_length(const std::string& b) {
    if (b.size() < 2) return 0;
    const uint8_t f = static_cast<uint8_t>(b[1]);
    if (f >= 1 && f <= 6) return 8;
    if (f == 15 || f == 16) return b.size() < 7 ? 0 : 9 + static_cast<uint8_t>(b[6]);
    if (f == 22) return 10;
    if (f == 23) return b.size() < 11 ? 0 : 13 + static_cast<uint8_t>(b[10]);
    return -1;
}

class Sim {
  public:
    // baud > 0: each reply waits the wire time of the request and the reply at that speed
    // (11 bits a byte), as on a real line.
    Sim(bool rtu, std::vector<Unit> units, int32_t baud)
        : rtu_(rtu), units_(std::move(units)), baud_(baud) {
        ctx_ = rtu ? modbus_new_rtu("/dev/null", 9600, 'N', 8, 1) : modbus_new_tcp("127.0.0.1", 502);
        // A socket pair (libmodbus sends TCP replies with send()); non-blocking: a request that
        // gets no reply (a broadcast) leaves it empty.
        if (ctx_ == nullptr ||
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pipe_) != 0)
            throw std::runtime_error("no context");
        modbus_set_socket(ctx_, pipe_[1]);
        start_ = Clock::now();
    }

    // Answers one complete request (as received, with header or address and CRC); "" when the
    // unit stays silent.
    std::string answer(const std::string& req) {
        const int offset = rtu_ ? 1 : 7;
        const uint8_t id = static_cast<uint8_t>(req[offset - 1]);
        Unit* u = nullptr;
        for (Unit& x : units_)
            if (x.id == id || (!rtu_ && units_.size() == 1)) u = &x;
        if (u == nullptr) return {};
        ++u->requests;
        const Misbehave& m = u->misbehave;
        const bool now = u->requests % static_cast<uint64_t>(m.every) == 0;
        if (now && m.no_reply) return {};
        update(*u);
        modbus_set_slave(ctx_, id);
        const auto* r = reinterpret_cast<const uint8_t*>(req.data());
        if (now && m.exception > 0)
            modbus_reply_exception(ctx_, r, static_cast<unsigned>(m.exception));
        else
            modbus_reply(ctx_, r, static_cast<int>(req.size()), u->map);
        std::string out(512, '\0');
        const ssize_t n = ::read(pipe_[0], out.data(), out.size());
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (baud_ > 0 && !out.empty())
            std::this_thread::sleep_for(std::chrono::microseconds(
                static_cast<int64_t>((req.size() + out.size()) * 11 * 1000000LL / baud_)));
        if (now && m.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m.delay_ms));
        if (now && m.wrong_crc && rtu_ && !out.empty()) out.back() = static_cast<char>(out.back() ^ 0x5A);
        return out;
    }

    // Bytes from the line; the replies to every complete request in them. RTU: a request whose
    // CRC does not check drops what has arrived.
    std::string feed(const std::string& bytes) {
        in_ += bytes;
        std::string out;
        while (true) {
            if (rtu_) {
                const int len = rtu_request_length(in_);
                if (len < 0) {
                    in_.clear();
                    break;
                }
                if (len == 0 || in_.size() < static_cast<size_t>(len)) break;
                const std::string req = in_.substr(0, static_cast<size_t>(len));
                in_.erase(0, static_cast<size_t>(len));
                if (!velmord::frame_crc_ok(req)) {
                    in_.clear();
                    break;
                }
                out += answer(req);
            } else {
                if (in_.size() < 7) break;
                const size_t len = 6 + (static_cast<uint8_t>(in_[4]) << 8 | static_cast<uint8_t>(in_[5]));
                if (len < 8 || len > 260) {
                    in_.clear();
                    break;
                }
                if (in_.size() < len) break;
                const std::string req = in_.substr(0, len);
                in_.erase(0, len);
                out += answer(req);
            }
        }
        return out;
    }
    void drop_partial() { in_.clear(); }

    bool set(size_t index, const rapidjson::Value& v) {
        if (index >= units_.size()) return false;
        units_[index].misbehave = parse_misbehave(v, units_[index].misbehave);
        return true;
    }

  private:
    void update(Unit& u) {
        const double s = std::chrono::duration<double>(Clock::now() - start_).count();
        for (const Moving& m : u.moving) store(u, m.tag, m.value + m.step * std::floor(s));
    }
    bool rtu_;
    std::vector<Unit> units_;
    int32_t baud_ = 0;
    modbus_t* ctx_ = nullptr;
    int pipe_[2] = {-1, -1};
    std::string in_;
    Clock::time_point start_;
};

// Commands on standard input; false once it has ended (it is no longer watched then).
bool control(Sim& sim, std::string& pending) {
    char buf[512];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line == "quit") {
            g_stop = true;
            return true;
        }
        if (line.rfind("set ", 0) != 0) {
            std::printf("ERROR unknown command\n");
            std::fflush(stdout);
            continue;
        }
        std::istringstream in(line.substr(4));
        size_t index = 0;
        in >> index;
        std::string json;
        std::getline(in, json);
        rapidjson::Document doc;
        doc.Parse(json.c_str());
        try {
            if (doc.HasParseError()) throw std::runtime_error("bad JSON");
            if (!sim.set(index, doc)) throw std::runtime_error("no unit " + std::to_string(index));
            std::printf("OK\n");
        } catch (const std::exception& e) {
            std::printf("ERROR %s\n", e.what());
        }
        std::fflush(stdout);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: modbus_sim CONFIG.json [--seconds N]\n");
        return 2;
    }
    int seconds = 3600;
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    std::ifstream f(argv[1]);
    std::stringstream ss;
    ss << f.rdbuf();
    rapidjson::Document doc;
    doc.Parse(ss.str().c_str());
    if (doc.HasParseError() || !doc.IsObject()) {
        std::fprintf(stderr, "modbus_sim: %s is no JSON object\n", argv[1]);
        return 2;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    const bool rtu = velmord::json_as_text(velmord::json_member(doc, "line")) == "pty";
    std::vector<Unit> units;
    try {
        if (const rapidjson::Value* list = velmord::json_member(doc, "units"); list && list->IsArray())
            for (const auto& u : list->GetArray()) units.push_back(parse_unit(u));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "modbus_sim: %s\n", e.what());
        return 2;
    }
    const rapidjson::Value* baud = velmord::json_member(doc, "baud");
    Sim sim(rtu, std::move(units), baud != nullptr && baud->IsInt() ? baud->GetInt() : 0);

    int line = -1, listener = -1;
    if (rtu) {
        int slave = -1;
        if (::openpty(&line, &slave, nullptr, nullptr, nullptr) != 0) {
            std::perror("openpty");
            return 1;
        }
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        std::printf("PTY %s\n", ::ttyname(slave));
        // The slave stays open so that the line survives the client closing it.
    } else {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        const rapidjson::Value* port = velmord::json_member(doc, "tcp_port");
        a.sin_port = htons(static_cast<uint16_t>(port != nullptr && port->IsInt() ? port->GetInt() : 0));
        const std::string host = velmord::json_as_text(velmord::json_member(doc, "tcp_host"));
        ::inet_pton(AF_INET, host.empty() ? "127.0.0.1" : host.c_str(), &a.sin_addr);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 4) != 0) {
            std::perror("bind");
            return 1;
        }
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        std::printf("TCP %d\n", ntohs(a.sin_port));
    }
    std::fflush(stdout);

    // TCP: one client at a time, a new connection replaces the old one.
    int client = -1;
    std::string pending;
    bool commands = true;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!g_stop && Clock::now() < end) {
        std::vector<pollfd> fds;
        if (commands) fds.push_back({0, POLLIN, 0});
        if (rtu) fds.push_back({line, POLLIN, 0});
        if (listener >= 0) fds.push_back({listener, POLLIN, 0});
        if (client >= 0) fds.push_back({client, POLLIN, 0});
        // RTU: a pause of 200 ms ends a partial request.
        const int r = ::poll(fds.data(), fds.size(), 200);
        if (r == 0) sim.drop_partial();
        if (r <= 0) continue;
        for (const pollfd& p : fds) {
            if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
            if (p.fd == 0) {
                commands = control(sim, pending);
            } else if (p.fd == listener) {
                const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    if (client >= 0) ::close(client);
                    client = c;
                    sim.drop_partial();
                }
            } else {
                char buf[1024];
                const ssize_t n = ::read(p.fd, buf, sizeof buf);
                if (n <= 0) {
                    if (p.fd == client) {
                        ::close(client);
                        client = -1;
                    }
                    continue;
                }
                const std::string reply = sim.feed(std::string(buf, static_cast<size_t>(n)));
                if (!reply.empty()) {
                    const ssize_t w = ::write(p.fd, reply.data(), reply.size());
                    (void)w;
                }
            }
        }
    }
    return 0;
}
