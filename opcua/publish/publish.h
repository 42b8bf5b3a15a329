#pragma once
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "drivers/driver.h"
#include "journal/journal.h"

namespace velmord {

// Loads the server library from Program_dir, registers every group and tag and starts the
// server thread (only when OPC_UA_use is on).
void start_opcua_server();
// Asks the server to end; does not wait for its thread.
void stop_opcua_server();
// Waits (bounded) for the server thread to end and the library to be unloaded.
void wait_opcua_server_stopped(std::chrono::milliseconds limit);
bool opcua_server_is_running();

// Publish a reading: sent to the server library (when running) and stored in the tag record.
// Every caller holds Tags_lock.
void publish_tag_value(bool bad, int32_t tag_no, int32_t type_code, int32_t int_value,
                       double double_value);
// The same, stamped `at`: a driver that publishes a reply's worth of tags reads the clock once.
void publish_tag_value(bool bad, int32_t tag_no, int32_t type_code, int32_t int_value,
                       double double_value, std::chrono::system_clock::time_point at);
// text is UTF-8 as the peer sent it: stored whole in Str_value and handed to the server library
// byte for byte, cut at 249 bytes on a character boundary (bytes that are no UTF-8 become U+FFFD).
void publish_tag_text(bool bad, int32_t tag_no, int32_t type_code, const std::string& text);
void publish_tag_uint64(bool bad, int32_t tag_no, int32_t type_code, uint64_t value);
void publish_tag_uint64(bool bad, int32_t tag_no, int32_t type_code, uint64_t value,
                        std::chrono::system_clock::time_point at);

// A reply's worth of numeric readings of one moment, each published (as publish_tag_value or
// publish_tag_uint64) and stored (as store_tag_value), with the server library's lock taken once
// and the journal's changes recorded together when the batch ends. The caller holds Tags_lock
// for the batch's whole life.
class ReadingBatch {
  public:
    explicit ReadingBatch(std::chrono::system_clock::time_point at);
    ~ReadingBatch();
    ReadingBatch(const ReadingBatch&) = delete;
    ReadingBatch& operator=(const ReadingBatch&) = delete;
    void number(bool bad, int32_t tag_no, int32_t type_code, int32_t int_value, double value);
    void uint64(bool bad, int32_t tag_no, int32_t type_code, uint64_t value);

  private:
    std::chrono::system_clock::time_point at_;
    int64_t ua_at_;
    std::shared_lock<std::shared_mutex> server_;  // held while a loaded library takes values
    bool journal_;
    std::vector<journal::NumberChange> changes_;
};

// 100-ns units since 1601-01-01 UTC, millisecond resolution.
int64_t to_ua_datetime(std::chrono::system_clock::time_point t);

// The write callbacks handed to the server library: the plain one (the library answers Good at
// once) for libraries without answered writes, else the answered one (the library answers when
// write_done_dll brings the outcome).
extern "C" int32_t write_perem_callback(int32_t index);
extern "C" void write_perem_async_callback(int32_t index, uint64_t write_id);
// Hands a written value to the tag's driver (write_tag) without asking for the outcome. text: the
// written text (UTF-8) when the client wrote one and the library handed it over.
void write_perem_to_device(int32_t tag_no, int32_t int_value, bool bool_value, double double_value,
                           const std::string* text = nullptr);

// Hands a written value to the driver of tag `tag_no` without waiting for the device; `done`
// gets the outcome exactly once (BadNotWritable for tags without a write-back). Used by the OPC
// UA server's Write (answered when `done` runs) and by northbound commands. A failed write
// leaves one line in the service log (at most a few in a row). BadNodeIdUnknown for a tag number
// out of range.
void write_tag(int32_t tag_no, const WrittenValue& value, WriteDone done);
// The name of a write's status code ("BadNotConnected", or 0x... for others).
std::string write_status_text(uint32_t status);

// Payload text of a written number: general notation, up to 15 significant digits.
std::string format_written_double(double d);

// Monitoring figures of the running OPC UA server library; false when none is loaded or it
// has no counters.
struct OpcuaServerCounters {
    uint64_t sessions = 0;
    uint64_t subscriptions = 0;
    uint64_t monitored_items = 0;
    uint64_t notifications_sent = 0;
    uint64_t refused_logins = 0;
};
bool opcua_server_counters(OpcuaServerCounters& out);

}  // namespace velmord
