#pragma once
// Polling threads: one thread per line (a serial port, a TCP serial converter, or no line at all
// for ping and SNMP devices). The thread owns the line state and the working fields of the meter
// drivers, calls each device's driver pass in turn until it is asked to stop, and offers the
// drivers the line operations and report_tag.
//
// How drivers plug in, without the framework naming any of them:
//  * Device records. Tdev_pollig_th carries Drv_code and one driver section: a shared_ptr to
//    TDriverSection. Each polled driver derives its own record from it and reads it back with
//    dev.section<T>().
//  * Dispatch. At its start a thread looks up each device's Drv_code in the registry's driver
//    table (active_drivers()): the driver's poll_device is the device's pass, line_settings gives
//    the first device's speed and parity, and make_thread_data builds the driver's per-thread data
//    (read back with thread_data<T>(code)). A device whose code no driver has is passed over.
//  * Priority. Threads run at nice +5 relative to the process (setpriority on the thread's own id),
//    so a busy line never starves the main loop, the web server or the OPC UA server.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drivers/driver.h"

namespace velmord {

class TPolling_dev_thread;
class TcpClient;

// One device on a polling thread.
struct Tdev_pollig_th {
    int32_t Drv_code = 0;  // the driver's code in the driver table
    std::shared_ptr<TDriverSection> Section;
    int32_t Dev_pos = -1;  // position in "devices"; the registry's current entry when attached

    template <class T>
    T* section() const {
        return dynamic_cast<T*>(Section.get());
    }
};

// Link kinds of a polling thread.
inline constexpr int32_t kLinkSerial = 0;
inline constexpr int32_t kLinkTcp = 1;
inline constexpr int32_t kLinkNone = 3;

inline constexpr int32_t kExchangeBufferSize = 600;

class TPolling_dev_thread {
  public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    int32_t Port_fd = -1;
    int32_t Port_fd2 = -1;
    bool Open_failed = false;
    bool Starting = false;
    int32_t Baud = 0;
    int32_t Stop_bits = 1;
    int32_t Data_bits = 8;
    int32_t Reply_wait_ms = 15;
    std::string Parity;
    bool Flow_flag = false;
    std::string Port_settings_key;
    int32_t Link_kind = kLinkSerial;
    bool Port_open = false;
    bool Link_error = false;
    std::string Reply;  // bytes of the last reply (any byte value)
    int32_t Dev_count = 0;
    std::string Port_label;
    bool Req_error = false;
    int32_t Cur_tag_no = 0;
    int32_t Cur_tag_idx = 0;
    double Cur_value = 0.0;
    int32_t Thread_no = 0;
    std::vector<Tdev_pollig_th> Devices;
    int32_t Dev_slots = 0;
    std::unique_ptr<TcpClient> Tcp_client;
    // Last TCP activity on the monotonic clock; the zero time point means "none".
    SteadyTime Tcp_last_io{};
    std::string Port_name_copy;
    std::string Tcp_host;
    int32_t Tcp_port = 0;
    int32_t Word_pos = 0;
    std::array<uint16_t, 301> Word_list{};
    std::vector<std::string> Log_lines;
    // Per-thread data of the drivers of its devices, by driver code (built at thread start).
    std::vector<std::pair<int32_t, std::unique_ptr<TThreadDriverData>>> Driver_data;
    std::array<uint8_t, kExchangeBufferSize> Req_area{};
    std::array<uint8_t, kExchangeBufferSize> Reply_area{};
    uint8_t* Reply_buf = nullptr;
    uint8_t* Req_buf = nullptr;
    int32_t Req_len = 0;
    int32_t Reply_len = 0;
    int32_t Cur_dev_pos = -1;  // "devices" position of the device whose pass runs
    // Cycle figures for monitoring: passes over every device of the thread and their durations.
    std::atomic<uint64_t> Cycles{0};
    std::atomic<int64_t> Last_cycle_us{0};
    std::atomic<uint64_t> Cycle_us_total{0};

    TPolling_dev_thread();
    ~TPolling_dev_thread();
    TPolling_dev_thread(const TPolling_dev_thread&) = delete;
    TPolling_dev_thread& operator=(const TPolling_dev_thread&) = delete;

    // Appends a device; returns its index on the thread (from 0).
    int32_t attach_device(Tdev_pollig_th dev);

    template <class T>
    T* thread_data(int32_t drv_code) const;

    // Line operations for the drivers.
    bool thread_open_port();
    bool thread_setup_port();
    void thread_send_text(const std::string& frame);
    void thread_receive_text();  // result in Reply
    void thread_send_bytes(const uint8_t* buffer, int32_t length);
    int32_t thread_receive_bytes(uint8_t* buffer);  // stores at most kExchangeBufferSize bytes

    // Log helpers: add_log adds thread_log_stamp(now) + text; add_log_line adds the line as given.
    void add_log(const std::string& text);
    void add_log_line(const std::string& line);
    // The exchange trace setting ("Save_Obmen_v_File").
    static bool trace_on();
    // Writes the log to Program_dir + "Thread" + N + ".txt" when "Save_Short_log_to_file" is on,
    // then empties it.
    void flush_log();

    // Thread control.
    bool terminated() const { return terminate_.load(std::memory_order_relaxed); }
    void request_stop() { terminate_.store(true, std::memory_order_relaxed); }
    const std::atomic<bool>& stop_flag() const { return terminate_; }
    bool started() const { return started_; }
    bool finished() const { return finished_.load(std::memory_order_acquire); }

    // The thread's run; public so that tests can drive a thread object on their own thread.
    void Execute();
    // Called by the thread runner once Execute has returned.
    void mark_finished();

  private:
    friend bool start_polling_thread(const std::shared_ptr<TPolling_dev_thread>& th);
    std::atomic<bool> terminate_{false};
    std::atomic<bool> finished_{false};
    bool started_ = false;
    std::string log_file_;  // set at the start of the run
    // A serial device that has gone away (write error EIO and the like) is closed, so that the
    // drivers' next thread_open_port opens it again once it is back.
    void close_lost_port();
    bool short_log_ = false;
};

template <class T>
T* TPolling_dev_thread::thread_data(int32_t drv_code) const {
    for (const auto& [code, data] : Driver_data)
        if (code == drv_code) return dynamic_cast<T*>(data.get());
    return nullptr;
}

// Publishes one numeric or boolean result: nothing while Pollers_running is off; otherwise under
// Tags_lock, publish_tag_value and then store_tag_value with the current time.
void report_tag(bool failed, int32_t tag_no, int32_t type_code, double value, int32_t int_value);

// Process-wide polling threads, numbered from 1 in creation order.
struct PollingState {
    std::vector<std::shared_ptr<TPolling_dev_thread>> Polling_threads;
    int32_t count_threads = 0;
};
PollingState& polling_state();

// Creates a thread, not yet running, and appends it to Polling_threads. For TCP lines tcp_host and
// tcp_port name the converter; otherwise they are ignored. The pointer stays valid for the life of
// the process (or until reset_polling_state()).
TPolling_dev_thread* create_polling_thread(const std::string& port_label, int32_t link_kind,
                                           const std::string& tcp_host = {}, int32_t tcp_port = 0);

// The meter thread (serial or TCP line) whose Port_label equals port_label and, for a meter over
// TCP, whose Tcp_port equals tcp_port; the last created one when several qualify. Threads without a
// line (ping, SNMP) never match.
TPolling_dev_thread* find_meter_thread(const std::string& port_label, bool over_tcp,
                                       int32_t tcp_port);

// The line label of a "Com_port" text: "ttyS0" and "/dev/ttyS0" name the same port, and so the
// same line.
std::string serial_port_label(const std::string& com_port);

// The device path of a serial line's label: under /dev/, unless the label is an absolute path of
// its own (a link such as /run/meters/line1).
std::string serial_device_path(const std::string& label);

// Starts one thread (4 MiB stack, detached, lower priority). False when the system refused.
bool start_polling_thread(const std::shared_ptr<TPolling_dev_thread>& th);

// Registry hooks.
void start_polling_threads();         // every created thread, in creation order
void request_stop_polling_threads();  // asks every thread to end; count_threads := 0
void wait_polling_threads();          // waits up to kPollingStopWait for them to end
void reset_polling_state();           // before the registry walk: count_threads := 0, list emptied

inline constexpr std::chrono::milliseconds kPollingStopWait{4000};
// Waits up to limit; true when every started thread has ended.
bool wait_polling_threads_for(std::chrono::milliseconds limit);

}  // namespace velmord
