#pragma once
// Serial and TCP transport of the meter lines. Every operation takes the line state of the calling
// polling thread; the transport keeps no state of its own.
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velmord {

class TcpClient;

// CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001, no final xor.
uint16_t crc16_modbus(const uint8_t* data, size_t length);
// The check bytes of a frame, low byte first.
std::string frame_crc16(const std::string& frame);
// At least 3 bytes, and the last two are the low and high byte of the CRC of the rest.
bool frame_crc_ok(const std::string& frame);
void buffer_crc16(const uint8_t* data, int32_t length, uint8_t& low, uint8_t& high);
bool buffer_crc_ok(const uint8_t* data, int32_t length);

// Each byte as two upper-case hex digits and a blank.
std::string hex_text(const std::string& bytes);
std::string hex_text(const uint8_t* data, size_t length);

// "OK" for 0, otherwise the system's message for the error number.
std::string serial_error_text(int32_t code);
// -1 gives the current errno and its text; anything else gives 0 and "OK".
int32_t serial_result(long call_result, std::string& text);

// Speed code (B50 .. B4000000) for a rate in bit/s; 0 (B0) when the rate is not a standard one.
uint32_t serial_speed_code(int32_t baud);

// Time-out interval of the TCP reconnect rule (65 s). Tests may shorten it.
std::chrono::milliseconds tcp_reconnect_interval();
void set_tcp_reconnect_interval(std::chrono::milliseconds interval);

// The line state of one polling thread, passed to every exchange operation.
struct LineState {
    int32_t link_kind = 0;  // 1 TCP, anything else serial
    int32_t fd = -1;
    bool port_open = false;
    TcpClient* tcp = nullptr;
    std::string tcp_host;  // for trace lines
    int32_t reply_wait_ms = 0;
    const std::atomic<bool>* stop = nullptr;
    std::vector<std::string>* log = nullptr;
    std::chrono::steady_clock::time_point* tcp_last_io = nullptr;
    bool trace = false;  // exchange trace ("Save_Obmen_v_File")
    // Set by a serial write that finds the device gone (unplugged adapter, hung-up terminal); the
    // polling thread then closes the port so that the next pass opens it afresh.
    bool device_lost = false;
};

bool open_port(int32_t link_kind, const std::string& port_path, bool& port_open, int32_t& fd,
               int32_t& fd_copy);
// Returns false only when applying raised an error (error_text then says why).
bool setup_port(int32_t baud, int32_t data_bits, int32_t stop_bits, int32_t reply_wait_ms,
                const std::string& parity, int32_t link_kind, int32_t fd, std::string& settings_key,
                std::string& error_text);
// The terminal settings record for a line (raw, 8-bit, no flow control unless asked, VMIN 0).
termios line_termios(int32_t baud, int32_t data_bits, char parity, int32_t stop_bits,
                     bool soft_flow, bool hard_flow, int32_t reply_wait_ms);
// Applies terminal settings; returns the result of the last tcsetattr (0 ok, -1 refused).
int apply_line_settings(int32_t baud, int32_t data_bits, char parity, int32_t stop_bits,
                        bool soft_flow, bool hard_flow, int32_t fd, int32_t reply_wait_ms);

void send_frame(const std::string& frame, LineState& line);
void send_buffer(const uint8_t* data, int32_t length, LineState& line);
std::string receive_frame(LineState& line);
// Stores at most capacity bytes from the start of buffer; returns the number stored.
int32_t receive_buffer(LineState& line, uint8_t* buffer, int32_t capacity);

// Windows-1251 texts of the trace lines.
namespace line_text {
inline constexpr const char* kSendBytesError =
    " \xEE\xF8\xE8\xE1\xEA\xE0 \xEE\xF2\xEF\xF0\xE0\xE2\xEA\xE8 \xE1\xE0\xE9\xF2 ";
inline constexpr const char* kIncomplete =
    " \xEF\xF0\xE8\xED\xFF\xF2 \xED\xE5\xEF\xEE\xEB\xED\xFB\xE9 \xEF\xE0\xEA\xE5\xF2 ";
inline constexpr const char* kNoConnection =
    " \xED\xE5\xF2 \xF1\xEE\xE5\xE4\xE8\xED\xE5\xED\xE8\xFF c ";
inline constexpr const char* kTryDrop =
    " \xEF\xF0\xEE\xE1\xF3\xFE \xF3\xE1\xF0\xE0\xF2\xFC "
    "\xF1\xEE\xE5\xE4\xE8\xED\xE5\xED\xE8\xE5  ";
inline constexpr const char* kTryConnect =
    " \xEF\xF0\xEE\xE1\xF3\xFE \xF1\xEE\xE5\xE4\xE8\xED\xE8\xF2\xFC\xF1\xFF \xF1  ";
}  // namespace line_text

}  // namespace velmord
