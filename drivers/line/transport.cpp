/*
 * Moves request and reply bytes over a meter line, which is a serial port or a TCP client
 * depending on the LineState's link_kind, and supplies the CRC-16/MODBUS checks, hex dumps, error
 * texts and termios records the exchange relies on. The public send functions funnel into
 * send_bytes, which drops pending input and then writes. The receive functions funnel into
 * receive_bytes, which waits the reply time and then runs either the serial read loop or the TCP
 * receive. Both stop early once the line's stop flag is set. Apart from the atomic reconnect
 * interval, all state lives in the caller's LineState, whose log, trace flag and tcp_last_io the
 * helpers update.
 */
#include "drivers/line/transport.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/log.h"
#include "drivers/line/tcp_client.h"

namespace velmord {

// ---- check sums, dumps, error texts ----

uint16_t crc16_modbus(const uint8_t* data, size_t length) {
    // Each byte is XORed into the low end and shifted out to the right in 8 steps. With length 0
    // the loop is skipped and 0xFFFF comes back.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

std::string frame_crc16(const std::string& frame) {
    uint16_t crc = crc16_modbus(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    // For a CRC of 0x1234 this yields the chars 0x34 then 0x12, the order buffer_crc_ok compares
    // at the end of a frame.
    return std::string{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
}

bool frame_crc_ok(const std::string& frame) {
    return buffer_crc_ok(reinterpret_cast<const uint8_t*>(frame.data()),
                         static_cast<int32_t>(frame.size()));
}

void buffer_crc16(const uint8_t* data, int32_t length, uint8_t& low, uint8_t& high) {
    // A negative length is treated as zero, so the result is then the initial 0xFFFF.
    uint16_t crc = crc16_modbus(data, length > 0 ? static_cast<size_t>(length) : 0);
    low = static_cast<uint8_t>(crc & 0xFF);
    high = static_cast<uint8_t>(crc >> 8);
}

bool buffer_crc_ok(const uint8_t* data, int32_t length) {
    // Fewer than three bytes cannot hold a payload byte plus two check bytes, so they fail without
    // reading data.
    if (length < 3) return false;
    uint8_t low, high;
    // The CRC covers everything except the final two bytes, which must hold its low and then its
    // high byte.
    buffer_crc16(data, length - 2, low, high);
    return data[length - 2] == low && data[length - 1] == high;
}

std::string hex_text(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Each byte becomes three chars, so the text always ends in a blank; for example {0x0A, 0xFF}
    // gives "0A FF ".
    out.reserve(length * 3);
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
        out += ' ';
    }
    return out;
}

std::string hex_text(const std::string& bytes) {
    return hex_text(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string serial_error_text(int32_t code) {
    if (code == 0) return "OK";
    char buf[256];
    // GNU strerror_r returns the message, which may or may not be buf.
    return strerror_r(code, buf, sizeof buf);
}

int32_t serial_result(long call_result, std::string& text) {
    // errno is consulted only when the call reported -1, so a leftover errno from an earlier call
    // never shows for a success.
    int32_t code = call_result == -1 ? errno : 0;
    text = serial_error_text(code);
    return code;
}

uint32_t serial_speed_code(int32_t baud) {
    struct Entry {
        int32_t rate;
        speed_t code;
    };
    static constexpr Entry table[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    // Only an exact match counts: a rate between entries, such as 14400, falls through to B0.
    for (const auto& e : table)
        if (e.rate == baud) return e.code;
    return B0;
}

namespace {
// Shared by every line thread, hence atomic. tcp_receive reads it at each reconnect decision, so a
// new value applies from the next check on.
std::atomic<int64_t> g_reconnect_interval_ms{65000};
}

std::chrono::milliseconds tcp_reconnect_interval() {
    return std::chrono::milliseconds(g_reconnect_interval_ms.load());
}
void set_tcp_reconnect_interval(std::chrono::milliseconds interval) {
    g_reconnect_interval_ms.store(interval.count());
}

// ---- helpers ----

namespace {

using Clock = std::chrono::steady_clock;

bool stop_requested(const LineState& line) {
    // A null stop pointer means the line is never stopped. Only the flag's own value is read, and
    // no other data is ordered by it.
    return line.stop && line.stop->load(std::memory_order_relaxed);
}

// Sleeps ms milliseconds; a stop request cuts the sleep short so the thread can end quickly.
void nap(const LineState& line, int64_t ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stop_requested(line)) {
        auto now = Clock::now();
        if (now >= until) return;
        // Sleeping in slices of at most 50 ms bounds how late a stop is noticed; ms = 120 sleeps
        // 50, 50, then 20. Zero or a negative ms returns at once.
        auto step = std::min<Clock::duration>(until - now, std::chrono::milliseconds(50));
        std::this_thread::sleep_for(step);
    }
}

std::string stamp() {
    return thread_log_stamp(std::chrono::system_clock::now());
}

// Local time "hh:nn:ss".
std::string short_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void log_always(LineState& line, const std::string& text) {
    // Unlike trace, this writes whatever the trace flag is, as long as a log vector is attached.
    if (line.log) line.log->push_back(text);
}

// Exchange trace: the text is only built when the trace is on.
template <class MakeText>
void trace(LineState& line, MakeText make_text) {
    if (line.trace) log_always(line, make_text());
}

void tcp_write(const uint8_t* data, size_t length, LineState& line) {
    TcpClient* c = line.tcp;
    // Without a client, a connection or an I/O channel, nothing is written and nothing is logged.
    if (!c || !c->connected() || !c->has_io()) return;
    if (c->io_connected()) {
        try {
            c->write(data, length);
            // The time of a successful write feeds the reconnect rule in tcp_receive.
            if (line.tcp_last_io) *line.tcp_last_io = Clock::now();
        } catch (const TcpError&) {
            // Only TcpError is handled here; any other exception reaches the catch-all in
            // send_bytes.
            log_always(line, stamp() + ": Error Send TCP Packet ");
        }
    } else if (line.tcp_last_io) {
        *line.tcp_last_io = Clock::time_point{};
    }
}

// A reply that comes after its request was given up would otherwise be read as the reply to
// the next request: whatever waits in the line's input is dropped before each request.
void discard_input(LineState& line) {
    // link_kind 1 means TCP. The serial flush needs an open port with a non-negative descriptor.
    if (line.link_kind == 1) {
        if (line.tcp && line.tcp->has_io()) line.tcp->discard_input();
    } else if (line.port_open && line.fd >= 0) {
        ::tcflush(line.fd, TCIFLUSH);
    }
}

void send_bytes(const uint8_t* data, size_t length, LineState& line) {
    // Once stop is requested, nothing is sent and nothing is traced.
    if (stop_requested(line)) return;
    discard_input(line);
    if (line.link_kind == 1) {
        try {
            tcp_write(data, length, line);
            // A fixed 10 ms pause follows every TCP write.
            nap(line, 10);
        } catch (...) {
            // When there is no client, the configured host name is used in the log line instead.
            std::string host = line.tcp ? line.tcp->host() : line.tcp_host;
            log_always(line, short_stamp() + "  " + host + line_text::kSendBytesError +
                                 hex_text(data, length));
        }
    } else {
        ssize_t r;
        do {
            r = ::write(line.fd, data, length);
        } while (r == -1 && errno == EINTR);
        if (r == -1) {
            const int err = errno;
            // These error numbers mean the device itself is gone. Other write errors are only
            // traced.
            if (err == EIO || err == ENXIO || err == ENODEV || err == EBADF)
                line.device_lost = true;
            std::string text;
            // serial_result takes the code from errno, so the saved value is put back before the
            // call.
            errno = err;
            serial_result(r, text);
            trace(line, [&] { return short_stamp() + " Error " + text; });
        }
    }
    // The outgoing trace line is written even when the write failed.
    trace(line, [&] { return stamp() + " -> " + hex_text(data, length); });
}

// Appends up to the cap; bytes beyond it are dropped.
void append_capped(std::string& reply, const char* data, size_t n, size_t cap) {
    // When reply already holds cap bytes or more, room is 0. For example, size 300, cap 310 and n
    // = 20 append 10 bytes.
    size_t room = reply.size() < cap ? cap - reply.size() : 0;
    reply.append(data, n < room ? n : room);
}

void serial_read_loop(LineState& line, std::string& reply, size_t cap) {
    trace(line, [&] { return stamp() + " Start read "; });
    if (!line.port_open) return;
    char chunk[2048];
    uint32_t appended = 0;
    auto read_chunk = [&]() -> uint32_t {
        ssize_t r;
        do {
            r = ::read(line.fd, chunk, sizeof chunk);
        } while (r == -1 && errno == EINTR);
        // A failed read returns -1, which this cast turns into 4294967295, so the size checks
        // below see it as an oversize read.
        return static_cast<uint32_t>(r);
    };
    for (;;) {
        uint32_t n = read_chunk();
        // An oversize count, a failed read included, gets one retry after 70 ms.
        if (n > 50000) {
            nap(line, 70);
            trace(line, [&] { return stamp() + " Wait " + std::to_string(n); });
            n = read_chunk();
        }
        if (n > 2000) trace(line, [&] { return stamp() + " BytesRead " + std::to_string(n); });
        // A count still above 45000 is thrown away after a 500 ms pause. Setting n to 0 then ends
        // the loop.
        if (n > 45000) {
            trace(line,
                  [&] { return stamp() + " Bad DATA. sllep BytesRead=" + std::to_string(n); });
            nap(line, 500);
            n = 0;
        }
        // Only counts from 1 to 1999 are stored. Larger counts are not stored, and any count over
        // 310 ends the loop on the next line.
        if (n >= 1 && n <= 1999) {
            append_capped(reply, chunk, n, cap);
            appended += n;
        }
        // The loop ends on a reply whose CRC checks, or on a read of nothing, which VMIN 0
        // produces once VTIME passes without bytes. It also ends once more than 310 bytes were
        // read in total, or on a single read above 310.
        if (frame_crc_ok(reply) || n == 0 || appended > 310 || n > 310) break;
        if (stop_requested(line)) break;
    }
}

// Reads one byte (waiting up to the read time-out) and then every byte waiting at that moment.
void tcp_read_burst(TcpClient& c, std::string& reply, size_t cap) {
    // If a read throws, the burst ends there, and the bytes stored so far stay in reply for the
    // caller's handler.
    char b = static_cast<char>(c.read_byte());
    append_capped(reply, &b, 1, cap);
    // The waiting count is sampled once, so bytes arriving later are left for a later read.
    size_t n = c.waiting();
    for (size_t i = 0; i < n; ++i) {
        b = static_cast<char>(c.read_byte());
        append_capped(reply, &b, 1, cap);
    }
}

void tcp_receive(LineState& line, std::string& reply, size_t cap) {
    nap(line, 8);
    // This wait comes on top of the one receive_bytes already made before calling here.
    if (line.reply_wait_ms > 0) nap(line, line.reply_wait_ms);
    TcpClient* c = line.tcp;
    bool connected = true;
    if (c) {
        try {
            // A connected() that throws is treated as a lost connection.
            connected = c->connected();
        } catch (...) {
            connected = false;
        }
    }
    const std::string host = c ? c->host() : line.tcp_host;
    try {
        if (connected) {
            // A missing client leaves connected true, so it ends up here and the catch returns an
            // empty reply. In the else branch, c is therefore never null.
            if (!c) throw TcpError("no client");
            char first = static_cast<char>(c->read_byte());
            append_capped(reply, &first, 1, cap);
            size_t waiting = c->waiting();
            trace(line, [&] {
                return stamp() + " RecvBufferSize " + std::to_string(waiting) + "  " +
                       hex_text(reply);
            });
            for (size_t i = 0; i < waiting; ++i) {
                char b = static_cast<char>(c->read_byte());
                append_capped(reply, &b, 1, cap);
            }
            // An incomplete reply gets up to two more bursts: one after reply_wait_ms plus 700 ms,
            // then another after reply_wait_ms plus 1500 ms. Updating tcp_last_io keeps the
            // reconnect rule quiet while data is still flowing.
            if (!reply.empty() && !frame_crc_ok(reply)) {
                if (line.tcp_last_io) *line.tcp_last_io = Clock::now();
                trace(line, [&] { return stamp() + line_text::kIncomplete + hex_text(reply); });
                nap(line, line.reply_wait_ms);
                nap(line, 700);
                tcp_read_burst(*c, reply, cap);
                if (!frame_crc_ok(reply)) {
                    if (line.tcp_last_io) *line.tcp_last_io = Clock::now();
                    trace(line, [&] { return stamp() + line_text::kIncomplete + hex_text(reply); });
                    nap(line, line.reply_wait_ms);
                    nap(line, 1500);
                    tcp_read_burst(*c, reply, cap);
                }
            }
        } else {
            nap(line, 800);
            trace(line, [&] { return stamp() + line_text::kNoConnection + host; });
            // Without a tcp_last_io to keep time, no reconnect is attempted.
            if (!line.tcp_last_io) return;
            Clock::time_point& last = *line.tcp_last_io;
            auto now = Clock::now();
            // A last time ahead of now is reset to the epoch, which forces the reconnect below.
            if (now < last) last = Clock::time_point{};
            // With the default 65000 ms and a last I/O at time t, a reconnect happens only after t
            // + 65 s; an epoch value triggers it at once.
            if (last == Clock::time_point{} || now > last + tcp_reconnect_interval()) {
                log_always(line, stamp() + line_text::kTryDrop + host);
                if (c->has_io()) c->close_io();
                nap(line, 20);
                if (c->connected()) c->disconnect();
                nap(line, 2000);
                log_always(line, stamp() + line_text::kTryConnect + host);
                c->set_connect_timeout(10000);
                c->connect();
                // This is reached only when connect returns without throwing; a throwing connect
                // leaves last as it was.
                last = Clock::now();
            }
        }
    } catch (...) {
        // Read time-outs and failed connects end the receive with what has arrived.
    }
}

std::string receive_bytes(LineState& line, size_t cap) {
    if (line.reply_wait_ms > 0) nap(line, line.reply_wait_ms);
    std::string reply;
    if (stop_requested(line)) return reply;
    // The reserve is min(cap, 1024); bytes beyond cap are never stored.
    reply.reserve(cap < 1024 ? cap : 1024);
    if (line.link_kind == 1)
        tcp_receive(line, reply, cap);
    else
        serial_read_loop(line, reply, cap);
    // A 4 ms pause follows the read, but only when a reply wait is configured.
    if (line.reply_wait_ms > 0) nap(line, 4);
    trace(line, [&] { return stamp() + " <- " + hex_text(reply); });
    return reply;
}

}  // namespace

// ---- line operations ----

bool open_port(int32_t link_kind, const std::string& port_path, bool& port_open, int32_t& fd,
               int32_t& fd_copy) {
    // For TCP the connection belongs to the TcpClient, so this only marks the line open.
    if (link_kind == 1) {
        port_open = true;
        return true;
    }
    // An already open port keeps its fd; both fd outputs are left untouched.
    if (port_open) return true;
    // O_CLOEXEC keeps the port out of the shell commands the service runs.
    int r = ::open(port_path.c_str(), O_RDWR | O_NOCTTY | O_DSYNC | O_CLOEXEC, 0666);
    // Both outputs receive open's result, which is -1 on failure.
    fd = r;
    fd_copy = r;
    if (r <= 0) {
        port_open = false;
        return false;
    }
    port_open = true;
    return true;
}

bool setup_port(int32_t baud, int32_t data_bits, int32_t stop_bits, int32_t reply_wait_ms,
                const std::string& parity, int32_t link_kind, int32_t fd, std::string& settings_key,
                std::string& error_text) {
    error_text.clear();
    if (link_kind == 1) return true;
    std::string key = "baud=" + std::to_string(baud) + "parity=" + parity +
                      "data=" + std::to_string(data_bits) + "stop=" + std::to_string(stop_bits);
    // The key has a fixed text per setting, so unchanged settings skip the termios call entirely.
    if (key == settings_key) return true;
    // The key is stored before applying, so a failed apply is not repeated until some setting
    // changes.
    settings_key = key;
    try {
        apply_line_settings(baud, 8, parity.empty() ? '\0' : parity[0], 1, false, false, fd,
                            reply_wait_ms);
    } catch (const std::exception& e) {
        error_text = e.what();
        return false;
    }
    return true;
}

termios line_termios(int32_t baud, int32_t data_bits, char parity, int32_t stop_bits,
                     bool soft_flow, bool hard_flow, int32_t reply_wait_ms) {
    termios t;
    // Zeroing first means any field cfmakeraw leaves alone starts at 0.
    std::memset(&t, 0, sizeof t);
    cfmakeraw(&t);
    // CLOCAL makes the port ignore modem control lines; HUPCL lowers them when the port is closed.
    t.c_cflag |= CREAD | CLOCAL | HUPCL;
    if (hard_flow)
        t.c_cflag |= CRTSCTS;
    else
        t.c_cflag &= ~CRTSCTS;
    if (soft_flow)
        t.c_iflag |= IXON | IXOFF | IXANY;
    else
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cflag &= ~CSIZE;
    // Any value other than 5, 6 or 7 selects 8 data bits.
    switch (data_bits) {
        case 5:
            t.c_cflag |= CS5;
            break;
        case 6:
            t.c_cflag |= CS6;
            break;
        case 7:
            t.c_cflag |= CS7;
            break;
        default:
            t.c_cflag |= CS8;
            break;
    }
    // Mark and space are set up exactly like even parity. Any other char, '\0' included, disables
    // parity.
    switch (parity) {
        case 'O':
        case 'o':
            t.c_cflag |= PARENB | PARODD;
            break;
        case 'E':
        case 'e':
        case 'M':
        case 'm':
        case 'S':
        case 's':
            t.c_cflag |= PARENB;
            t.c_cflag &= ~PARODD;
            break;
        default:
            t.c_cflag &= ~(PARENB | PARODD);
            break;
    }
    // 0 selects one stop bit; any other value sets CSTOPB.
    if (stop_bits == 0)
        t.c_cflag &= ~CSTOPB;
    else
        t.c_cflag |= CSTOPB;
    speed_t code = serial_speed_code(baud);
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
    // VTIME counts tenths of a second. For example, 450 ms gives 4 (0.4 s), anything under 100 ms
    // gives 6, and values above 255 are clamped. With VMIN 0, a read returns once bytes arrive or
    // VTIME passes with none.
    int vtime = reply_wait_ms / 100;
    if (vtime <= 0) vtime = 6;
    if (vtime > 255) vtime = 255;  // one byte
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = static_cast<cc_t>(vtime);
    return t;
}

int apply_line_settings(int32_t baud, int32_t data_bits, char parity, int32_t stop_bits,
                        bool soft_flow, bool hard_flow, int32_t fd, int32_t reply_wait_ms) {
    termios t =
        line_termios(baud, data_bits, parity, stop_bits, soft_flow, hard_flow, reply_wait_ms);
    ::tcsetattr(fd, TCSANOW, &t);
    return ::tcsetattr(fd, TCSANOW, &t);
}

void send_frame(const std::string& frame, LineState& line) {
    send_bytes(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), line);
}

void send_buffer(const uint8_t* data, int32_t length, LineState& line) {
    send_bytes(data, length > 0 ? static_cast<size_t>(length) : 0, line);
}

std::string receive_frame(LineState& line) {
    // The cap is 310 + 1999 = 2309 bytes.
    return receive_bytes(line, 310 + 1999);
}

int32_t receive_buffer(LineState& line, uint8_t* buffer, int32_t capacity) {
    // A zero or negative capacity gives cap 0, so nothing is stored or copied.
    std::string reply = receive_bytes(line, capacity > 0 ? static_cast<size_t>(capacity) : 0);
    // receive_bytes never returns more than cap bytes, so the copy stays within capacity.
    std::memcpy(buffer, reply.data(), reply.size());
    return static_cast<int32_t>(reply.size());
}

}  // namespace velmord
