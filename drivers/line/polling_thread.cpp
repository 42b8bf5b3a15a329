/*
 * Runs the polling threads, one per line. create_polling_thread records thread objects in the
 * shared PollingState, drivers attach devices during set-up, and start_polling_threads records
 * metrics labels and starts each object as a detached pthread. Execute opens the line, resolves
 * each device's pass from the active driver table and loops over the devices until stopped.
 * RunState counts running threads so a stop can wait for them with a time limit. Each exchange
 * wrapper builds a LineState from the thread's fields and flushes the thread log afterwards.
 * report_tag publishes and stores the values passes read.
 */
#include "drivers/line/polling_thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/metrics.h"
#include "base/paths.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/active_drivers.h"
#include "drivers/line/tcp_client.h"
#include "drivers/line/transport.h"
#include "opcua/publish/publish.h"

namespace velmord {

namespace {
// Threads that have been started and not yet ended, for the bounded wait at stop. Never
// destroyed: a thread left running after the wait may still report its end while the process
// exits.
struct RunState {
    std::mutex mutex;
    std::condition_variable cv;
    // Incremented before each pthread_create and decremented when a thread ends; cv is notified at
    // every decrement.
    int32_t running = 0;
};
RunState& run_state() {
    static RunState* state = new RunState;
    return *state;
}

// 4 << 20 is 4194304 bytes of stack per polling thread.
constexpr size_t kThreadStackSize = 4u << 20;
constexpr int kThreadNiceIncrement = 5;
}  // namespace

// ---- thread object ----

TPolling_dev_thread::TPolling_dev_thread() {
    // The buffers point into the object's own areas; Execute sets them again at start.
    Req_buf = Req_area.data();
    Reply_buf = Reply_area.data();
}

TPolling_dev_thread::~TPolling_dev_thread() {
    // A TCP line keeps no descriptor here, and an fd of 0 or less is treated as not opened.
    if (Port_open && Link_kind != kLinkTcp && Port_fd > 0) ::close(Port_fd);
}

int32_t TPolling_dev_thread::attach_device(Tdev_pollig_th dev) {
    // A negative position means the caller gave none, so the entry the registry is setting up is
    // used. Outside the walk that is -1.
    if (dev.Dev_pos < 0) dev.Dev_pos = device_being_added();
    Devices.push_back(std::move(dev));
    ++Dev_count;
    ++Dev_slots;
    // The returned index is the dev_index a pass receives for this device.
    return static_cast<int32_t>(Devices.size()) - 1;
}

bool TPolling_dev_thread::trace_on() {
    return settings().Save_Obmen_v_File;
}

// While the thread runs, every line reaches its file as soon as it is written: a service killed
// in the middle of a pass keeps the lines of that pass.
void TPolling_dev_thread::add_log(const std::string& text) {
    Log_lines.push_back(thread_log_stamp(std::chrono::system_clock::now()) + text);
    // log_file_ is set only when Execute starts, so lines added before that stay buffered until
    // the next flush.
    if (!log_file_.empty()) flush_log();
}

void TPolling_dev_thread::add_log_line(const std::string& line) {
    Log_lines.push_back(line);
    if (!log_file_.empty()) flush_log();
}

void TPolling_dev_thread::flush_log() {
    // The running thread uses the file name and setting it took at its start, so a thread still
    // ending while the process exits touches only its own object.
    const bool write = log_file_.empty() ? settings().Save_Short_log_to_file : short_log_;
    if (!Log_lines.empty() && write) {
        const std::string path =
            log_file_.empty() ? paths().Program_dir + "Thread" + std::to_string(Thread_no) + ".txt"
                              : log_file_;
        // O_APPEND makes successive flushes accumulate in the file, which is created with mode
        // 0644 if absent.
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::string data;
            for (const auto& line : Log_lines) {
                data += line;
                data += '\n';
            }
            const char* p = data.data();
            size_t left = data.size();
            // The loop handles partial writes and retries after EINTR; a zero or failing write
            // ends it.
            while (left > 0) {
                ssize_t n = ::write(fd, p, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;  // lines that cannot be written are lost
                p += n;
                left -= static_cast<size_t>(n);
            }
            ::close(fd);
        }
    }
    // The buffer is cleared even when logging is off or the file cannot be opened, so it never
    // grows without bound.
    Log_lines.clear();
}

namespace {
// Copies what one exchange needs. The stop flag, the log and Tcp_last_io are passed as pointers so
// the transport acts on the thread's own state, and results such as device_lost come back in the
// returned struct.
LineState line_state(TPolling_dev_thread& th) {
    LineState s;
    s.link_kind = th.Link_kind;
    s.fd = th.Port_fd;
    s.port_open = th.Port_open;
    s.tcp = th.Tcp_client.get();
    s.tcp_host = th.Tcp_host;
    s.reply_wait_ms = th.Reply_wait_ms;
    s.stop = &th.stop_flag();
    s.log = &th.Log_lines;
    s.tcp_last_io = &th.Tcp_last_io;
    s.trace = TPolling_dev_thread::trace_on();
    return s;
}
}  // namespace

bool TPolling_dev_thread::thread_open_port() {
    bool ok = false;
    if (Link_kind != kLinkNone) ok = open_port(Link_kind, Port_label, Port_open, Port_fd, Port_fd2);
    // Failures are reported only while Starting is set, during Execute's set-up. errno is saved
    // first because add_log may change it.
    if (!ok && Starting) {
        const int err = errno;
        add_log(" : Can not open COM-port " + Port_label);
        // The thread log may be off; the operator must still learn why nothing is polled.
        log_line(5, "line " + Port_label + ": cannot open the serial port: " +
                        std::strerror(err) + "; its meters stay without values");
    }
    return ok;
}

bool TPolling_dev_thread::thread_setup_port() {
    std::string error_text;
    bool ok = setup_port(Baud, Data_bits, Stop_bits, Reply_wait_ms, Parity, Link_kind, Port_fd,
                         Port_settings_key, error_text);
    // Either an error text or a false result is logged, but only the boolean is returned.
    if (!error_text.empty() || !ok) {
        add_log(": Error Setup COM Port " + error_text);
        log_line(5, "line " + Port_label + ": cannot set up the serial port: " + error_text);
    }
    return ok;
}

void TPolling_dev_thread::close_lost_port() {
    if (Port_fd > 0) ::close(Port_fd);
    Port_fd = -1;
    Port_open = false;
    // Clearing the settings key with the descriptor leaves no port state from the lost line.
    Port_settings_key.clear();
}

void TPolling_dev_thread::thread_send_text(const std::string& frame) {
    LineState s = line_state(*this);
    send_frame(frame, s);
    // When the transport reports the device lost, the port is closed so later exchanges see it as
    // not open.
    if (s.device_lost) close_lost_port();
    if (!log_file_.empty()) flush_log();  // the exchange's own lines
}

void TPolling_dev_thread::thread_receive_text() {
    LineState s = line_state(*this);
    Reply = receive_frame(s);
    // Each receive counts as an exchange of the current device, successful when any reply arrived.
    count_device_exchange(Cur_dev_pos, !Reply.empty());
    if (!log_file_.empty()) flush_log();
}

void TPolling_dev_thread::thread_send_bytes(const uint8_t* buffer, int32_t length) {
    LineState s = line_state(*this);
    send_buffer(buffer, length, s);
    if (s.device_lost) close_lost_port();
    if (!log_file_.empty()) flush_log();
}

int32_t TPolling_dev_thread::thread_receive_bytes(uint8_t* buffer) {
    LineState s = line_state(*this);
    // At most kExchangeBufferSize bytes are read, so the buffer must hold that many.
    int32_t n = receive_buffer(s, buffer, kExchangeBufferSize);
    count_device_exchange(Cur_dev_pos, n > 0);
    if (!log_file_.empty()) flush_log();
    return n;
}

void TPolling_dev_thread::Execute() {
    Req_buf = Req_area.data();
    Reply_buf = Reply_area.data();
    Starting = true;
    Log_lines.clear();
    // Each thread logs to its own file, for example Thread3.txt under Program_dir for thread 3.
    log_file_ = paths().Program_dir + "Thread" + std::to_string(Thread_no) + ".txt";
    short_log_ = settings().Save_Short_log_to_file;
    // A serial label such as "ttyS0" becomes "/dev/ttyS0"; a label starting with '/' is kept.
    if (Link_kind == kLinkSerial) Port_label = serial_device_path(Port_label);
    add_log(" : Start thread N " + std::to_string(Thread_no) + ". Port " +
            (Link_kind == kLinkTcp ? Tcp_host + ":" + std::to_string(Tcp_port) : Port_label));

    // The pass of each device and the drivers' thread data, resolved once from the driver table
    // the registry walked.
    const std::shared_ptr<const DriverTable> drivers = active_drivers();
    // passes[i] belongs to Devices[i]; an unknown driver code gets a null pass, so the indices
    // still line up.
    std::vector<void (*)(int32_t, TPolling_dev_thread&)> passes;
    Driver_data.clear();
    for (const auto& d : Devices) {
        const TDriver* drv = driver_by_code(*drivers, d.Drv_code);
        passes.push_back(drv ? drv->poll_device : nullptr);
        // One thread-data object per driver code: the first device with that code builds it, and
        // later devices reuse it.
        if (drv == nullptr || drv->make_thread_data == nullptr ||
            thread_data<TThreadDriverData>(d.Drv_code) != nullptr)
            continue;
        Driver_data.emplace_back(d.Drv_code, drv->make_thread_data());
    }

    Open_failed = false;
    Req_error = false;
    Port_open = false;

    if (Link_kind == kLinkTcp) {
        try {
            auto client =
                std::make_unique<TcpClient>(Tcp_host, static_cast<uint16_t>(Tcp_port), 6000, 10000);
            // The client is given the thread's terminate flag, and a failed connect is left for
            // the receive operations to retry.
            client->set_cancel_flag(&terminate_);
            Tcp_client = std::move(client);
            Tcp_client->connect();
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        } catch (...) {
            // The receive operations reconnect later.
        }
    }
    Port_name_copy = Port_label;
    Word_pos = 0;
    Word_list[0] = 0;

    // Line settings come from the first device only. When its driver returns true, the framing is
    // also forced to 8 data bits, 1 stop bit, a 15 ms reply wait and no flow control.
    if (!Devices.empty()) {
        const TDriver* first = driver_by_code(*drivers, Devices[0].Drv_code);
        auto settings_of = first ? first->line_settings : nullptr;
        int32_t baud = Baud;
        std::string parity = Parity;
        if (settings_of && settings_of(Devices[0], baud, parity)) {
            Baud = baud;
            Parity = parity;
            Stop_bits = 1;
            Data_bits = 8;
            Reply_wait_ms = 15;
            Flow_flag = false;
        }
    }
    // Ping and SNMP threads have no line to open.
    if (Link_kind != kLinkNone) {
        // The port is set up only after it opens. On failure Open_failed is set, but the loop
        // still runs.
        if (thread_open_port())
            thread_setup_port();
        else
            Open_failed = true;
    }
    Starting = false;

    while (!terminated()) {
        const auto cycle_start = std::chrono::steady_clock::now();
        try {
            Word_pos = 0;
            // Both Dev_count and passes.size() bound the loop, so a device attached after start is
            // never polled.
            for (int32_t i = 0; i < Dev_count && i < static_cast<int32_t>(passes.size()); ++i) {
                // Cur_dev_pos is set before each pass so the exchange counters are charged to that
                // device.
                Cur_dev_pos = Devices[static_cast<size_t>(i)].Dev_pos;
                if (passes[i]) passes[i](i, *this);
            }
        } catch (...) {
            // A failing pass ends the cycle; the next cycle starts from the first device.
        }
        // The cycle time covers the passes only, not the 10 ms sleep that follows.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - cycle_start)
                            .count();
        Last_cycle_us.store(us, std::memory_order_relaxed);
        Cycle_us_total.fetch_add(static_cast<uint64_t>(us), std::memory_order_relaxed);
        Cycles.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        flush_log();
    }

    if (Port_open) {
        if (Link_kind != kLinkTcp && Port_fd > 0) ::close(Port_fd);
        Port_open = false;
    }
    if (Link_kind == kLinkTcp) Tcp_client.reset();  // disconnects
    add_log(" : Stop thread N " + std::to_string(Thread_no));
    flush_log();
    // The drivers' thread data is released at the end of every run, after the final log flush.
    Driver_data.clear();
}

void TPolling_dev_thread::mark_finished() {
    // The release store means a reader that sees true with an acquire load also sees everything
    // Execute wrote.
    finished_.store(true, std::memory_order_release);
}

// ---- report ----

void report_tag(bool failed, int32_t tag_no, int32_t type_code, double value, int32_t int_value) {
    DataModel& dm = data_model();
    // Values reported while the pollers are not marked as running are dropped.
    if (!dm.Pollers_running.load()) return;
    std::lock_guard<std::mutex> lock(dm.Tags_lock);
    // Publishing and storing both happen under Tags_lock, so the two stay consistent for other
    // readers of the tags.
    publish_tag_value(failed, tag_no, type_code, int_value, value);
    store_tag_value(failed, tag_no, value, std::chrono::system_clock::now());
}

// ---- process-wide threads ----

PollingState& polling_state() {
    static PollingState state;
    return state;
}

TPolling_dev_thread* create_polling_thread(const std::string& port_label, int32_t link_kind,
                                           const std::string& tcp_host, int32_t tcp_port) {
    PollingState& ps = polling_state();
    auto th = std::make_shared<TPolling_dev_thread>();
    // The list holds the owning pointer; the raw pointer returned stays valid until the list is
    // cleared.
    ps.Polling_threads.push_back(th);
    ++ps.count_threads;
    // Threads are numbered from 1 in creation order; request_stop and reset set the count back to
    // 0.
    th->Thread_no = ps.count_threads;
    th->Port_label = port_label;
    th->Link_kind = link_kind;
    if (link_kind == kLinkTcp) {
        th->Tcp_host = tcp_host;
        th->Tcp_port = tcp_port;
    }
    return th.get();
}

std::string serial_port_label(const std::string& com_port) {
    // "/dev/ttyS0" becomes "ttyS0", the reverse of serial_device_path.
    return com_port.rfind("/dev/", 0) == 0 ? com_port.substr(5) : com_port;
}

std::string serial_device_path(const std::string& label) {
    return !label.empty() && label[0] == '/' ? label : "/dev/" + label;
}

TPolling_dev_thread* find_meter_thread(const std::string& port_label, bool over_tcp,
                                       int32_t tcp_port) {
    auto& list = polling_state().Polling_threads;
    // The search runs newest first, skips lines without a port, and compares the TCP port only
    // when over_tcp is set.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const TPolling_dev_thread& th = **it;
        if (th.Link_kind == kLinkNone) continue;
        if (th.Port_label != port_label) continue;
        if (over_tcp && th.Tcp_port != tcp_port) continue;
        return it->get();
    }
    return nullptr;
}

namespace {
struct ThreadStart {
    std::shared_ptr<TPolling_dev_thread> th;
};

void* polling_thread_main(void* arg) {
    // The thread takes ownership of the ThreadStart allocated by start_polling_thread and frees it
    // on return.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    std::shared_ptr<TPolling_dev_thread> th = std::move(start->th);
    // Lower than normal priority, for this thread only.
    pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    // getpriority may legitimately return -1, so errno is cleared first and checked afterwards.
    errno = 0;
    int nice_now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_now + kThreadNiceIncrement);
    try {
        th->Execute();
    } catch (...) {
        // The run ends here; nothing else to do.
    }
    th->mark_finished();
    // The thread's reference is dropped before the count goes down, so a waiter that sees zero
    // knows no thread still holds its object.
    th.reset();
    RunState& rs = run_state();
    std::lock_guard<std::mutex> lock(rs.mutex);
    --rs.running;
    rs.cv.notify_all();
    return nullptr;
}
}  // namespace

bool start_polling_thread(const std::shared_ptr<TPolling_dev_thread>& th) {
    // Each object can start at most once; a null pointer is refused.
    if (!th || th->started_) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kThreadStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* start = new ThreadStart{th};
    RunState& rs = run_state();
    {
        std::lock_guard<std::mutex> lock(rs.mutex);
        // Counted before the thread is created, so a waiter cannot see zero while a start is
        // pending; a failed create undoes the count.
        ++rs.running;
    }
    th->started_ = true;
    pthread_t id;
    int r = pthread_create(&id, &attr, polling_thread_main, start);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        // The thread never ran, so it never took ownership of start; it is freed here.
        delete start;
        th->started_ = false;
        std::lock_guard<std::mutex> lock(rs.mutex);
        --rs.running;
        return false;
    }
    return true;
}

namespace {

// The threads as /metrics names them, taken before they start (their labels change at start).
struct MetricsThread {
    // The object is kept alive by the metrics list even after the polling list is cleared.
    std::shared_ptr<TPolling_dev_thread> th;
    std::string thread_no;
    std::string line;
};
std::mutex g_metrics_mutex;
std::vector<MetricsThread>& metrics_threads() {
    static std::vector<MetricsThread> v;
    return v;
}

// Writes three families, each with one sample per thread, labelled by thread number and line;
// microseconds are divided by 1e6 to give seconds.
void write_polling_metrics(MetricsText& m) {
    std::lock_guard<std::mutex> lock(g_metrics_mutex);
    const auto& list = metrics_threads();
    m.family("velmord_polling_cycle_duration_seconds", "gauge",
             "Duration of the last polling cycle (one pass over every device of the thread).");
    for (const auto& t : list)
        m.sample("velmord_polling_cycle_duration_seconds",
                 {{"thread", t.thread_no}, {"line", t.line}},
                 static_cast<double>(t.th->Last_cycle_us.load(std::memory_order_relaxed)) / 1e6);
    m.family("velmord_polling_cycles_total", "counter", "Polling cycles completed.");
    for (const auto& t : list)
        m.sample("velmord_polling_cycles_total", {{"thread", t.thread_no}, {"line", t.line}},
                 t.th->Cycles.load(std::memory_order_relaxed));
    m.family("velmord_polling_cycle_seconds_total", "counter",
             "Time spent in polling cycles, for the mean cycle duration.");
    for (const auto& t : list)
        m.sample("velmord_polling_cycle_seconds_total", {{"thread", t.thread_no}, {"line", t.line}},
                 static_cast<double>(t.th->Cycle_us_total.load(std::memory_order_relaxed)) / 1e6);
}

}  // namespace

void start_polling_threads() {
    {
        std::lock_guard<std::mutex> lock(g_metrics_mutex);
        auto& list = metrics_threads();
        list.clear();
        for (const auto& th : polling_state().Polling_threads) {
            // TCP lines are labelled host:port, serial lines by their full device path, and others
            // by their label. The labels are taken before start because Execute rewrites
            // Port_label for serial lines.
            std::string line = th->Link_kind == kLinkTcp
                                   ? th->Tcp_host + ":" + std::to_string(th->Tcp_port)
                                   : (th->Link_kind == kLinkSerial ? serial_device_path(th->Port_label)
                                                                   : th->Port_label);
            list.push_back({th, std::to_string(th->Thread_no), std::move(line)});
        }
    }
    add_metrics_writer("polling", write_polling_metrics);
    for (const auto& th : polling_state().Polling_threads) start_polling_thread(th);
}

void request_stop_polling_threads() {
    PollingState& ps = polling_state();
    // Only asks the threads to stop; the list is kept, and numbering restarts from 1 for threads
    // created afterwards.
    for (const auto& th : ps.Polling_threads) th->request_stop();
    ps.count_threads = 0;
}

bool wait_polling_threads_for(std::chrono::milliseconds limit) {
    RunState& rs = run_state();
    std::unique_lock<std::mutex> lock(rs.mutex);
    // Returns true when every thread ended within the limit, false on timeout.
    return rs.cv.wait_for(lock, limit, [&rs] { return rs.running == 0; });
}

void wait_polling_threads() {
    wait_polling_threads_for(kPollingStopWait);
}

void reset_polling_state() {
    PollingState& ps = polling_state();
    ps.count_threads = 0;
    // Clearing drops the list's references; a thread still running keeps its own until it ends.
    ps.Polling_threads.clear();
}

}  // namespace velmord
