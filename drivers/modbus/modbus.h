#pragma once
// Modbus RTU and Modbus TCP driver on libmodbus. An RTU device joins the polling thread of its
// serial line (meters and other RTU devices of the same port share it and are polled in turn); a
// TCP device has a polling thread and a connection of its own. Each pass reads the device's tags
// with merged requests (modbus_map.h) and carries out the writes queued for it.
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/driver.h"
#include "drivers/line/polling_thread.h"
#include "drivers/modbus/modbus_map.h"

typedef struct _modbus modbus_t;

namespace velmord {

// Driver code of Modbus devices on polling threads and of their writable tags.
inline constexpr int32_t kDrvModbus = 206;

// The driver's description for the driver table ("modbus").
const TDriver& modbus_driver();

inline constexpr int32_t kModbusDefaultPort = 502;
inline constexpr int32_t kModbusDefaultUnit = 1;
inline constexpr int32_t kModbusDefaultBaud = 9600;
inline constexpr int32_t kModbusDefaultTimeoutMs = 1000;
inline constexpr int32_t kModbusDefaultIntervalS = 1;
// A TCP device that cannot be reached is tried again after 1 s, then after twice the last wait,
// up to this.
inline constexpr std::chrono::milliseconds kModbusMaxBackoff{30000};
// A write that waited this long for its device's thread is answered BadTimeout, not sent.
inline constexpr std::chrono::milliseconds kModbusWriteMaxAge{10000};

// Status codes of answered writes (OPC UA status codes).
namespace modbus_status {
inline constexpr uint32_t Good = 0;
inline constexpr uint32_t BadCommunicationError = 0x80050000;
inline constexpr uint32_t BadTimeout = 0x800A0000;
inline constexpr uint32_t BadShutdown = 0x800C0000;
inline constexpr uint32_t BadNotWritable = 0x803B0000;
inline constexpr uint32_t BadOutOfRange = 0x803C0000;
inline constexpr uint32_t BadNotConnected = 0x808A0000;
inline constexpr uint32_t BadDeviceFailure = 0x808B0000;
}  // namespace modbus_status

// A device entry as read: every entry starts from these defaults.
struct TModbusParams : TDriverSection {
    std::string Name_dev;
    bool rtu = false;  // "Mode": "rtu"; otherwise TCP
    std::string IP_addr;
    int32_t Port = kModbusDefaultPort;
    int32_t Unit_id = kModbusDefaultUnit;
    std::string Com_port;  // the line's name without "/dev/" (as the meters give it)
    int32_t Baud = kModbusDefaultBaud;
    std::string Parity = "N";
    int32_t Stop_bits = 1;
    int32_t Timeout = kModbusDefaultTimeoutMs;
    int32_t Interval = kModbusDefaultIntervalS;
    int32_t Max_gap = 0;
    std::vector<ModbusTag> tags;
    // "tags" elements that get no tag, as "/tags/N: why" (logged at set-up, shown by the check).
    std::vector<std::string> skipped;
};

// Reads "Params" and "tags"; throws DeviceRefused for an entry that cannot work (unknown Mode, no
// address or port, a Unit_id, speed, parity or stop-bit count the protocol has not).
TModbusParams modbus_read_params(const rapidjson::Value& entry);
// What the configuration check reports for an accepted entry: the skipped tags.
std::vector<std::string> modbus_entry_problems(const rapidjson::Value& entry);

// A write waiting for the device's thread.
struct TModbusWrite {
    size_t tag = 0;  // index into the device's tags
    double value = 0.0;
    bool flag = false;
    WriteDone done;
    std::chrono::steady_clock::time_point queued{};
};

// What went wrong with one exchange.
enum class ModbusFault { None, Timeout, Crc, Exception, Connection, BadReply };
struct ModbusOutcome {
    ModbusFault fault = ModbusFault::None;
    int32_t exception = 0;  // the device's exception code
    int32_t error = 0;      // errno of the failure
};
ModbusOutcome modbus_outcome_of(int rc, int error);

// One device on its polling thread: parameters, its tags' numbers and read plan, and the state of
// its link. Everything but the write queue belongs to the polling thread.
struct TModbusDevice : TDriverSection {
    TModbusParams params;
    int32_t dev_pos = -1;
    std::vector<int32_t> tag_nos;   // tag number of each tag (0: none registered)
    std::vector<int32_t> ua_types;  // published type of each tag
    std::vector<ModbusBlock> blocks;
    // Blocks the device answered with an illegal address or value: read tag by tag from then on.
    std::vector<std::vector<ModbusBlock>> split;

    // TCP: the device's own context (RTU devices use their line's).
    modbus_t* tcp = nullptr;
    bool connected = false;
    std::chrono::steady_clock::time_point next_connect{};
    std::chrono::milliseconds backoff{0};
    std::chrono::steady_clock::time_point next_poll{};
    // Write functions 5 and 6 refused with "illegal function": 15 and 16 are used instead.
    bool coil_multiple = false;
    bool register_multiple = false;
    // Faults logged and not yet over ("time-out", "exception 2", ...).
    std::map<std::string, bool> faults_logged;
    std::atomic<uint64_t> requests{0};  // read requests sent
    std::atomic<uint64_t> passes{0};    // read passes begun

    std::mutex write_mutex;
    std::condition_variable write_cv;
    std::deque<TModbusWrite> writes;
    bool closed = false;  // the driver has stopped: writes are refused

    TModbusDevice() = default;
    TModbusDevice(const TModbusDevice&) = delete;
    TModbusDevice& operator=(const TModbusDevice&) = delete;
    ~TModbusDevice() override;
};

// Builds the device (read plan, published types) without registering anything.
std::shared_ptr<TModbusDevice> modbus_make_device(const TModbusParams& params);

// Registers the device's tags (writable ones with the driver's code), attaches it to its line's
// thread (RTU) or a thread of its own (TCP) and keeps it for the write-back. Returns the tag count.
int32_t modbus_setup_device(int32_t dev_pos, const TModbusParams& params);

// The RTU context a line's thread keeps for its Modbus devices.
std::unique_ptr<TThreadDriverData> modbus_make_thread_data();

// One pass over device dev_index of the thread: an RTU device is read when its Interval has come
// (the line's other devices get their turn meanwhile); a TCP device's pass also waits for its next
// poll or a write.
void modbus_poll_device(int32_t dev_index, TPolling_dev_thread& th);

// Reads every tag once over ctx (its slave id and time-outs set) and publishes them; stops early
// on a time-out (the device is silent: the rest of its tags turn bad at once) or a lost
// connection, and when stop turns true. Returns the outcome that ended the pass, None when every
// block was answered (exceptions included).
ModbusOutcome modbus_read_pass(TModbusDevice& d, modbus_t* ctx, const std::atomic<bool>* stop);

// Carries out one write over ctx; returns the status for `done`.
uint32_t modbus_write_tag(TModbusDevice& d, modbus_t* ctx, const TModbusWrite& w);

// TDriver::write_back_async: queues the write for the device's thread.
void modbus_write_back_async(const TAll_tags_of_opc& tag, const WrittenValue& value,
                             WriteDone done);

// The devices set up in this process, by "devices" position (for the write-back), and the reset
// the registry runs before its walk.
std::shared_ptr<TModbusDevice> modbus_device_at(int32_t dev_pos);
void modbus_reset_devices();
// Answers every queued write BadShutdown and refuses further ones.
void modbus_stop();

}  // namespace velmord
