#pragma once
// OPC UA client driver: mirrors variables of other OPC UA servers into the tag table through the
// client library libopcuacli4.so (loaded from Program_dir), one thread per client device that
// asks the library for changed values every 300 ms; values written by OPC UA clients of our own
// server go back to the remote server.
#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "drivers/driver.h"

namespace velmord {

inline constexpr int32_t kDrvOpcuaClient = 203;
inline constexpr const char* kUaClientLibName = "libopcuacli4.so";
// The call buffers: login + password + endpoint URL together, and one text identifier.
inline constexpr size_t kUaCredentialBytes = 350;
inline constexpr size_t kUaIdentBytes = 349;

struct TUA_tag_th {
    int32_t NameSpace = 0;
    int32_t Ident_num = 0;
    int32_t Ident_is_num = 0;
    std::string Ident_str;
    std::string Name;
    bool Type_known = false;
    int32_t Tag_type = 0;
    int32_t Tag_no = 0;
};

struct TOPCUA_clienst_drivers : TDriverSection {
    std::string Name_dev;
    std::string Connection_String;
    std::string Login;
    std::string Password;
    bool Use_Password = false;
    int32_t Ua_tag_count = 0;
    std::vector<TUA_tag_th> Tags;  // positions 1 .. Ua_tag_count at indexes 0 .. count - 1
};

// Reads one "OPC UA" device entry. Refuses (DeviceRefused) a text identifier longer than
// kUaIdentBytes and credentials plus URL longer than kUaCredentialBytes: the library's call
// buffers would not hold them.
TOPCUA_clienst_drivers read_opcua_client_params(const rapidjson::Value& entry);

// Registers the device's tags (driver code 203) and keeps the record as the next client.
// Returns the number of tags.
int32_t register_opcua_client(int32_t dev_pos, const TOPCUA_clienst_drivers& rec);

// Loads the library and starts one thread per client; stops them, waits for them (bounded)
// and unloads the library.
void start_opcua_clients();
void stop_opcua_clients();
// Forgets the clients of an earlier walk (stops them first).
void reset_opcua_clients();

// Write-back of a value an OPC UA client wrote to tag position tag_pos (from 1) of client
// cli_no (from 1): queued for the client's thread, which writes it to the remote server and calls
// `done` with the remote status (BadNotConnected at once while the client is not connected,
// BadResourceUnavailable when kUaMaxQueuedWrites are waiting already).
void opcua_client_write_back(int32_t cli_no, int32_t tag_pos, double d, int32_t i, bool b,
                             WriteDone done);
inline constexpr size_t kUaMaxQueuedWrites = 100;

int32_t count_ua_clients();
bool ua_client_lib_loaded();
// True while client cli_no (from 1) is connected.
bool opcua_client_connected(int32_t cli_no);
// Connect attempts of client cli_no since it started.
uint64_t opcua_client_connect_attempts(int32_t cli_no);
// Copy of client cli_no's record (tests).
TOPCUA_clienst_drivers opcua_client_record(int32_t cli_no);

// Test hooks: the waits of the client threads (start delay, connect pause, cycle) and where
// the driver's log lines go.
struct OpcuaClientTiming {
    std::chrono::milliseconds start_delay{200};
    std::chrono::milliseconds connect_pause{1000};
    std::chrono::milliseconds cycle{300};
};
void set_opcua_client_timing(const OpcuaClientTiming& t);
using OpcuaClientLogSink = void (*)(int32_t level, const std::string& text);
void set_opcua_client_log_sink(OpcuaClientLogSink sink);

// The driver's row of the driver table: "OPC UA", Login and Password secret.
const TDriver& opcua_client_driver();

}  // namespace velmord
