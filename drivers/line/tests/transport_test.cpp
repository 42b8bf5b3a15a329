/*
 * Checks the line transport through real devices and captured log lines. First come the pure
 * helpers: the CRC16 calculation and frame check, hex dumps, error texts, and the Windows-1251 log
 * texts. Then come port opening and termios settings on a pseudo-terminal. `SerialLine` wires a
 * `LineState` to an opened pty so `send_frame`, `receive_frame` and the buffer variants can be
 * exercised against bytes the test writes from the master side. `TcpLine` does the same over a
 * `TcpClient` dialing a loopback `Listener`, with `last_io` shared through a pointer to test the
 * reconnect timing.
 */
#include "drivers/line/transport.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "drivers/line/tcp_client.h"
#include "drivers/line/tests/cp1251.h"
#include "drivers/line/tests/test_support.h"

namespace velmord {
namespace {

using testing::bytes;
using testing::Pty;
using testing::windows1251;

// ---- check sums and dumps ----

TEST(Crc16, KnownVectors) {
    // Each expected CRC is two bytes with the low byte first, as the byte-wise checks below
    // confirm. Empty input yields FF FF, the untouched start value.
    struct Case {
        std::string data;
        std::string crc;
    } cases[] = {
        {bytes({0x00, 0x00, 0x00, 0xAA, 0x24}), bytes({0x5A, 0xBB})},
        {"123456789", bytes({0x37, 0x4B})},
        {"", bytes({0xFF, 0xFF})},
        {bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), bytes({0x84, 0x0A})},
    };
    for (const auto& c : cases) {
        // The string API and the pointer-plus-length API must give the same two bytes for every
        // case.
        EXPECT_EQ(frame_crc16(c.data), c.crc) << ::testing::PrintToString(c.data);
        uint8_t lo, hi;
        buffer_crc16(reinterpret_cast<const uint8_t*>(c.data.data()),
                     static_cast<int32_t>(c.data.size()), lo, hi);
        EXPECT_EQ(lo, static_cast<uint8_t>(c.crc[0]));
        EXPECT_EQ(hi, static_cast<uint8_t>(c.crc[1]));
    }
}

// A frame passes only when its last two bytes equal the CRC of the bytes before them, low byte
// first. Swapped CRC bytes or one changed data byte fail, and frames of two bytes or fewer fail.
TEST(Crc16, FrameCheck) {
    struct Case {
        std::string frame;
        bool ok;
    } cases[] = {
        {"", false},
        {bytes({0xFF}), false},
        {bytes({0xFF, 0xFF}), false},  // would be the CRC of nothing, but too short
        {bytes({0x00, 0x00, 0x00, 0xAA, 0x24, 0x5A, 0xBB}), true},
        {bytes({0x00, 0x00, 0x00, 0xAA, 0x24, 0xBB, 0x5A}), false},
        {bytes({0x00, 0x00, 0x01, 0xAA, 0x24, 0x5A, 0xBB}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame_crc_ok(c.frame), c.ok) << ::testing::PrintToString(c.frame);
        EXPECT_EQ(buffer_crc_ok(reinterpret_cast<const uint8_t*>(c.frame.data()),
                                static_cast<int32_t>(c.frame.size())),
                  c.ok);
    }
}

TEST(HexText, Dumps) {
    // Each byte becomes two uppercase hex digits plus a space, the last byte included; empty input
    // gives an empty string.
    EXPECT_EQ(hex_text(std::string()), "");
    EXPECT_EQ(hex_text(bytes({0x0A})), "0A ");
    EXPECT_EQ(hex_text(bytes({0x00, 0x1F, 0xFF})), "00 1F FF ");
}

TEST(SerialErrors, Texts) {
    EXPECT_EQ(serial_error_text(0), "OK");
    EXPECT_EQ(serial_error_text(ENOENT), std::strerror(ENOENT));
    std::string text;
    // errno is set by hand so that serial_result(-1) picks it up: a negative result returns errno
    // with its strerror text, and a non-negative one returns 0 with "OK".
    errno = EBADF;
    EXPECT_EQ(serial_result(-1, text), EBADF);
    EXPECT_EQ(text, std::strerror(EBADF));
    EXPECT_EQ(serial_result(5, text), 0);
    EXPECT_EQ(text, "OK");
}

TEST(LineTexts, Windows1251Bytes) {
    struct Case {
        const char* text;
        const char* utf8;
    } cases[] = {
        {line_text::kSendBytesError, " ошибка отправки байт "},
        {line_text::kIncomplete, " принят неполный пакет "},
        {line_text::kNoConnection, " нет соединения c "},  // Latin c
        {line_text::kTryDrop, " пробую убрать соединение  "},
        {line_text::kTryConnect, " пробую соединиться с  "},  // Cyrillic с
    };
    // The texts are stored as Windows-1251 bytes, including their leading and trailing spaces. The
    // look-alike Latin and Cyrillic letters must stay distinct, which the next check proves they
    // do.
    for (const auto& c : cases) EXPECT_EQ(std::string(c.text), windows1251(c.utf8)) << c.utf8;
    EXPECT_NE(windows1251("c"), windows1251("с"));
}

// ---- serial settings on a pseudo-terminal ----

struct OpenedPty {
    Pty pty;
    int fd = -1, fd2 = -1;
    bool open = false;
    std::string key;
    // open_port is given link kind 0 (serial) and the slave path; on success fd2 holds the same
    // descriptor as fd.
    OpenedPty() { EXPECT_TRUE(open_port(0, pty.slave_path, open, fd, fd2)); }
    ~OpenedPty() {
        // Only fd is closed, because fd2 is the same descriptor.
        if (fd > 0) ::close(fd);
    }
    termios attrs() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(fd, &t), 0);
        return t;
    }
};

TEST(OpenPort, SerialAndTcp) {
    OpenedPty p;
    EXPECT_TRUE(p.open);
    EXPECT_GT(p.fd, 0);
    EXPECT_EQ(p.fd, p.fd2);
    int before = p.fd;
    // With `open` already true, open_port returns true at once and leaves fd untouched, even for a
    // path that does not exist.
    EXPECT_TRUE(open_port(0, "/nonexistent/tty", p.open, p.fd, p.fd2));  // already open
    EXPECT_EQ(p.fd, before);

    bool open = false;
    int fd = 77, fd2 = 77;
    // A failed serial open clears the flag and sets fd to -1, overwriting the 77 given in. Link
    // kind 1 marks the port open without opening any descriptor.
    EXPECT_FALSE(open_port(0, "/nonexistent/tty", open, fd, fd2));
    EXPECT_FALSE(open);
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(open_port(1, "/nonexistent/tty", open, fd, fd2));  // TCP opens nothing
    EXPECT_TRUE(open);
    EXPECT_EQ(fd, -1);
}

// Pseudo-terminals keep speed, stop bits and the read settings; they always run 8 bits without
// parity, so parity and character size are checked on the settings record itself.
TEST(SetupPort, AppliesOncePerKey) {
    OpenedPty p;
    std::string err;
    // The key is built from the baud, parity, data and stop arguments. A 15 ms reply wait is below
    // 100 ms, so VTIME falls back to 6 tenths.
    ASSERT_TRUE(setup_port(9600, 8, 1, 15, "N", 0, p.fd, p.key, err));
    EXPECT_EQ(p.key, "baud=9600parity=Ndata=8stop=1");
    EXPECT_EQ(err, "");
    termios t = p.attrs();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);  // the stop-bit setting 1 gives two stop bits
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
    // With VMIN 0, a read returns as soon as any byte is there, or after VTIME tenths of silence.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 6);

    // Same key: nothing is applied, even with another reply wait.
    termios changed = t;
    cfsetospeed(&changed, B1200);
    cfsetispeed(&changed, B1200);
    ASSERT_EQ(::tcsetattr(p.fd, TCSANOW, &changed), 0);
    ASSERT_TRUE(setup_port(9600, 8, 1, 500, "N", 0, p.fd, p.key, err));
    t = p.attrs();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B1200));
    EXPECT_EQ(t.c_cc[VTIME], 6);

    // New key: applied (a refusal by the system is not an error).
    ASSERT_TRUE(setup_port(19200, 8, 1, 350, "N", 0, p.fd, p.key, err));
    EXPECT_EQ(p.key, "baud=19200parity=Ndata=8stop=1");
    t = p.attrs();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_EQ(t.c_cc[VTIME], 3);
    // The pty cannot keep even parity, yet the call succeeds with an empty error and the key still
    // records parity=E.
    EXPECT_TRUE(setup_port(9600, 8, 1, 350, "E", 0, p.fd, p.key, err));
    EXPECT_EQ(p.key, "baud=9600parity=Edata=8stop=1");
    EXPECT_EQ(err, "");
}

TEST(SetupPort, TcpAppliesNothing) {
    std::string key, err;
    // For link kind 1 nothing is touched: the result is true and the key stays empty.
    EXPECT_TRUE(setup_port(9600, 8, 1, 15, "N", 1, -1, key, err));
    EXPECT_EQ(key, "");
}

// The read timeout follows from the cases: below 100 ms (0, 50, 99, -5) it is 6 tenths; otherwise
// it is wait/100, so 350 gives 3, and 30000 gives 300, which is capped at 255. Parity letters
// ignore case: O is odd, E is even, M and S set only PARENB, and anything else means none. A rate
// with no speed constant, such as 14400, gives B0.
TEST(LineTermios, ParitySpeedAndReadTimeout) {
    struct Case {
        int32_t baud;
        char parity;
        int32_t wait_ms;
        speed_t speed;
        bool parenb, parodd;
        int vtime;
    } cases[] = {
        {9600, 'N', 0, B9600, false, false, 6},
        {19200, 'o', 50, B19200, true, true, 6},
        {2400, 'e', 99, B2400, true, false, 6},
        {115200, 'M', 350, B115200, true, false, 3},
        {4800, 'S', 1000, B4800, true, false, 10},
        {9600, 'O', 100, B9600, true, true, 1},
        {9600, 'X', -5, B9600, false, false, 6},
        {9600, '\0', 30000, B9600, false, false, 255},  // VTIME is one byte
        {14400, 'N', 100, B0, false, false, 1},         // not a standard rate
        {4000000, 'N', 100, B4000000, false, false, 1},
        {50, 'n', 100, B50, false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + " " + c.parity + " " + std::to_string(c.wait_ms));
        // The two flags after the stop bits are false here; set to true below, they turn on
        // CRTSCTS and all three IXON/IXOFF/IXANY flags.
        termios t = line_termios(c.baud, 8, c.parity, 1, false, false, c.wait_ms);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parenb);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd);
        EXPECT_NE(t.c_cflag & CSTOPB, 0u);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cc[VTIME], c.vtime);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    }
    // Seven data bits give CS7, and stop-bit value 0 leaves CSTOPB clear. The line stays raw: no
    // canonical input, echo, signals or output processing.
    termios t = line_termios(9600, 7, 'N', 0, true, true, 100);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), static_cast<tcflag_t>(IXON | IXOFF | IXANY));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
}

TEST(ApplyLineSettings, SpeedAndReadTimeoutReachThePort) {
    OpenedPty p;
    // 0 means the settings were applied. 2000 ms becomes VTIME 20.
    EXPECT_EQ(apply_line_settings(57600, 8, 'N', 1, false, false, p.fd, 2000), 0);
    termios t = p.attrs();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
    EXPECT_EQ(t.c_cc[VTIME], 20);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
}

// ---- serial exchanges ----

struct SerialLine : OpenedPty {
    std::vector<std::string> log;
    std::atomic<bool> stop{false};
    LineState line;
    // The default 15 ms wait maps to VTIME 6, so each read on the pty waits up to 0.6 s of
    // silence.
    explicit SerialLine(int32_t wait_ms = 15) {
        std::string err;
        setup_port(9600, 8, 1, wait_ms, "N", 0, fd, key, err);
        line.link_kind = 0;
        line.fd = fd;
        line.port_open = open;
        line.reply_wait_ms = wait_ms;
        // stop and log are pointers into this object, so setting `stop` or reading `log` in a test
        // acts on the same state the transport uses.
        line.stop = &stop;
        line.log = &log;
        line.trace = true;
    }
};

// Five data bytes plus their CRC 5A BB from KnownVectors, so this frame passes the CRC check.
const std::string kFrame = bytes({0x00, 0x00, 0x00, 0xAA, 0x24, 0x5A, 0xBB});

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(SerialExchange, SendWritesFrameAndTraces) {
    SerialLine s;
    send_frame(bytes({0x01, 0x02, 0xFF}), s.line);
    EXPECT_EQ(s.pty.read_master(500), bytes({0x01, 0x02, 0xFF}));
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_TRUE(ends_with(s.log[0], " -> 01 02 FF ")) << s.log[0];
    // After the 23-character prefix, " -> " (4) and "01 02 FF " (9) make the 13.
    EXPECT_EQ(s.log[0].size(), 23u + 13u);  // time stamp, then the trace text

    s.line.trace = false;
    const uint8_t buf[] = {0x10, 0x20};
    send_buffer(buf, 2, s.line);
    EXPECT_EQ(s.pty.read_master(500), bytes({0x10, 0x20}));
    EXPECT_EQ(s.log.size(), 1u);  // no trace with the exchange trace off
}

TEST(SerialExchange, StopRequestedSendsAndTracesNothing) {
    SerialLine s;
    // With the stop flag set, send writes nothing and receive returns empty even though a valid
    // frame is waiting, and neither adds a log line.
    s.stop = true;
    send_frame(kFrame, s.line);
    s.pty.write_master(kFrame);
    EXPECT_EQ(receive_frame(s.line), "");
    EXPECT_EQ(s.pty.read_master(200), "");
    EXPECT_TRUE(s.log.empty());
}

TEST(SerialExchange, ReplyClosedByCrc) {
    // A wait of 0 still gives VTIME 6, so without the CRC check the first receive would also take
    // in the late bytes.
    SerialLine s(0);
    s.pty.write_master(kFrame);
    // Bytes that come later stay queued: the loop ends as soon as the CRC closes the reply.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        s.pty.write_master(bytes({0x55, 0x66}));
    });
    EXPECT_EQ(receive_frame(s.line), kFrame);
    late.join();
    // 55 66 never closes a CRC, so this call returns them only after the line falls silent.
    EXPECT_EQ(receive_frame(s.line), bytes({0x55, 0x66}));
    ASSERT_GE(s.log.size(), 2u);
    EXPECT_TRUE(ends_with(s.log[0], " Start read "));
    EXPECT_TRUE(ends_with(s.log[1], " <- 00 00 00 AA 24 5A BB ")) << s.log[1];
}

TEST(SerialExchange, LateReplyWaitingBeforeARequestIsDropped) {
    // The reply to a request given up earlier arrives before the next request goes out: it must
    // not become that request's reply.
    SerialLine s;
    // These bytes are already waiting when send_frame runs; send_frame discards them, so the later
    // receive sees only 55 66.
    s.pty.write_master(bytes({0x00, 0x00, 0x00, 0xAA, 0x26, 0x01, 0x18, 0x00, 0x00}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_frame(kFrame, s.line);
    EXPECT_EQ(s.pty.read_master(500), kFrame);
    s.pty.write_master(bytes({0x55, 0x66}));
    EXPECT_EQ(receive_frame(s.line), bytes({0x55, 0x66}));
}

TEST(SerialExchange, SplitReplyIsJoined) {
    SerialLine s;
    // The 150 ms gap is shorter than the 0.6 s read timeout, so both parts end up in one reply.
    std::thread peer([&] {
        s.pty.write_master(kFrame.substr(0, 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        s.pty.write_master(kFrame.substr(3));
    });
    std::string reply = receive_frame(s.line);
    peer.join();
    EXPECT_EQ(reply, kFrame);
}

TEST(SerialExchange, NoReplyAndGarbage) {
    SerialLine s;
    // With no bytes, the result is empty and the trace still logs " <- " with an empty dump.
    EXPECT_EQ(receive_frame(s.line), "");
    EXPECT_TRUE(ends_with(s.log.back(), " <- ")) << s.log.back();

    s.pty.write_master(bytes({0x13, 0x37, 0x00, 0x42}));
    // Bytes that fail the CRC check are still returned once the line goes quiet.
    EXPECT_EQ(receive_frame(s.line), bytes({0x13, 0x37, 0x00, 0x42}));
}

TEST(SerialExchange, GoneDeviceIsReported) {
    SerialLine s;
    send_frame(kFrame, s.line);
    EXPECT_FALSE(s.line.device_lost);
    ::close(s.pty.master);  // the other end goes away: the terminal is hung up
    s.pty.master = -1;
    s.log.clear();
    send_frame(kFrame, s.line);
    // The failed write sets device_lost and logs two lines. The first is an eight-character time,
    // " Error " (7 characters) and the EIO text.
    EXPECT_TRUE(s.line.device_lost);
    ASSERT_EQ(s.log.size(), 2u);
    EXPECT_TRUE(ends_with(s.log[0], std::string(" Error ") + std::strerror(EIO))) << s.log[0];
    EXPECT_EQ(s.log[0].size(), 8 + 7 + std::strlen(std::strerror(EIO)));  // "hh:nn:ss Error ..."
}

TEST(SerialExchange, PortNotOpenReadsNothing) {
    SerialLine s;
    s.pty.write_master(kFrame);
    // With port_open false, nothing is read even though a valid frame is queued.
    s.line.port_open = false;
    EXPECT_EQ(receive_frame(s.line), "");
}

TEST(SerialExchange, ReceiveBufferKeepsWithinCapacity) {
    SerialLine s;
    s.pty.write_master(kFrame);
    uint8_t buf[16];
    // The return value counts the bytes stored; the frame closes on its CRC after 7 bytes.
    EXPECT_EQ(receive_buffer(s.line, buf, sizeof buf), 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), kFrame);

    // 700 bytes without a closing CRC: the loop stops after 310 bytes, the store at the capacity.
    std::string junk(700, '\x5A');
    s.pty.write_master(junk);
    std::vector<uint8_t> big(620, 0xEE);
    int32_t n = receive_buffer(s.line, big.data(), 600);
    EXPECT_GT(n, 310);
    EXPECT_LE(n, 600);
    // The 0xEE bytes past the given capacity of 600 must stay untouched.
    for (size_t i = 600; i < big.size(); ++i) ASSERT_EQ(big[i], 0xEE) << i;
}

// ---- TCP exchanges against a loopback peer ----

struct TcpLine {
    testing::Listener server;
    std::unique_ptr<TcpClient> client;
    std::vector<std::string> log;
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point last_io{};
    LineState line;
    int peer = -1;
    TcpLine() {
        // The client dials the port the listener actually bound, and its cancel flag is the same
        // `stop` the line watches.
        client = std::make_unique<TcpClient>("127.0.0.1", static_cast<uint16_t>(server.port), 6000,
                                             10000);
        client->set_cancel_flag(&stop);
        line.link_kind = 1;
        line.tcp = client.get();
        line.tcp_host = "127.0.0.1";
        line.reply_wait_ms = 20;
        line.stop = &stop;
        line.log = &log;
        // last_io starts at the clock's zero point, which the transport treats as activity long
        // ago.
        line.tcp_last_io = &last_io;
        line.trace = true;
    }
    void connect() {
        client->connect();
        // accept_one pairs the test's end of the connection with the client. A failed ASSERT here
        // ends only this helper, not the test.
        peer = server.accept_one(2000);
        ASSERT_GE(peer, 0);
    }
    ~TcpLine() {
        if (peer >= 0) ::close(peer);
    }
};

TEST(TcpExchange, FrameRoundTrip) {
    TcpLine t;
    t.connect();
    send_frame(kFrame, t.line);
    EXPECT_EQ(testing::read_some(t.peer, 1000), kFrame);
    // A send stamps the shared last-activity time.
    EXPECT_NE(t.last_io, std::chrono::steady_clock::time_point{});
    testing::write_all(t.peer, kFrame);
    EXPECT_EQ(receive_frame(t.line), kFrame);
    bool saw_recv = false;
    for (const auto& l : t.log)
        if (l.find(" RecvBufferSize 6  00 ") != std::string::npos) saw_recv = true;
    EXPECT_TRUE(saw_recv);
}

TEST(TcpExchange, LateReplyWaitingBeforeARequestIsDropped) {
    TcpLine t;
    t.connect();
    // As on the serial line, bytes waiting before the request is sent must not be taken as its
    // reply.
    testing::write_all(t.peer, bytes({0x00, 0x00, 0x00, 0xAA, 0x26, 0x01, 0x18, 0x00, 0x00}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_frame(kFrame, t.line);
    EXPECT_EQ(testing::read_some(t.peer, 1000), kFrame);
    testing::write_all(t.peer, kFrame);
    EXPECT_EQ(receive_frame(t.line), kFrame);
}

TEST(TcpExchange, ReplyInTwoPartsIsCompleted) {
    TcpLine t;
    t.connect();
    std::thread peer([&] {
        // The 500 ms gap splits the frame after four bytes. The receive logs its incomplete-reply
        // line with those bytes, then goes on reading until the CRC closes the frame.
        testing::write_all(t.peer, kFrame.substr(0, 4));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        testing::write_all(t.peer, kFrame.substr(4));
    });
    uint8_t buf[600];
    int32_t n = receive_buffer(t.line, buf, sizeof buf);
    peer.join();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)), kFrame);
    // One incomplete-reply line, with its Windows-1251 text and the bytes so far.
    int incomplete = 0;
    for (const auto& l : t.log)
        if (ends_with(l, std::string(line_text::kIncomplete) + "00 00 00 AA ")) ++incomplete;
    EXPECT_EQ(incomplete, 1);
}

TEST(TcpExchange, SilentConverterEndsAfterReadTimeout) {
    TcpLine t;
    t.connect();
    // A 300 ms read timeout makes a peer that never answers end the receive with an empty result.
    t.client->set_read_timeout(300);
    EXPECT_EQ(receive_frame(t.line), "");
}

TEST(TcpExchange, ClosedConverterDropsFrameQuietly) {
    TcpLine t;
    t.connect();
    ::close(t.peer);
    t.peer = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t.line.trace = false;
    send_frame(kFrame, t.line);
    EXPECT_TRUE(t.log.empty());
    EXPECT_FALSE(t.client->connected());
}

TEST(TcpExchange, NotConnectedWaitsThenReconnectsAfterInterval) {
    TcpLine t;
    // Recent activity: only the wait and the trace line, no reconnect.
    t.last_io = std::chrono::steady_clock::now() - std::chrono::seconds(30);
    EXPECT_EQ(receive_frame(t.line), "");
    ASSERT_EQ(t.log.size(), 2u);
    // substr(23) skips the time-stamp prefix that every log line carries.
    EXPECT_EQ(t.log[0].substr(23), std::string(line_text::kNoConnection) + "127.0.0.1");
    EXPECT_EQ(t.log[1].substr(23), " <- ");
    EXPECT_FALSE(t.client->connected());
    t.log.clear();
    t.line.trace = false;

    // Activity more than 65 s ago: both reconnect lines, whatever the trace setting, and a new
    // connection.
    auto before = std::chrono::steady_clock::now() - std::chrono::seconds(70);
    t.last_io = before;
    EXPECT_EQ(receive_frame(t.line), "");
    ASSERT_EQ(t.log.size(), 2u);
    EXPECT_TRUE(ends_with(t.log[0], std::string(line_text::kTryDrop) + "127.0.0.1"));
    EXPECT_TRUE(ends_with(t.log[1], std::string(line_text::kTryConnect) + "127.0.0.1"));
    EXPECT_GT(t.last_io, before);
    EXPECT_TRUE(t.client->connected());
    t.peer = t.server.accept_one(1000);
    EXPECT_GE(t.peer, 0);
}

TEST(TcpExchange, FailedReconnectKeepsLastActivity) {
    TcpLine t;
    // With nobody listening, the zero last_io still triggers a reconnect and its two log lines.
    // Because the connect fails, last_io stays at zero.
    t.server.close();  // nobody listens any more
    t.line.trace = false;
    EXPECT_EQ(receive_frame(t.line), "");  // last activity 0: reconnect attempted
    EXPECT_EQ(t.log.size(), 2u);
    EXPECT_EQ(t.last_io, std::chrono::steady_clock::time_point{});
}

}  // namespace
}  // namespace velmord
