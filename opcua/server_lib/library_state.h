// Process-wide state of the server library: the registered groups and variables, the
// current values, the last written values, and the settings. One home, resettable by tests.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "opcua3.h"
#include "tcp_server.h"
#include "value_store.h"

namespace opcua3 {

struct GroupDef {
    int32_t id = 0;
    std::string name;  // UTF-8
};

struct VarDef {
    bool defined = false;
    int32_t type = 11;  // built-in type id
    int32_t group = 0;
    bool read = true;
    bool write = false;
    std::string name;  // UTF-8
};

struct WrittenValue {
    int32_t i = 0;
    double d = 0;
    bool b = false;
    bool has_text = false;  // a String was written: text holds it (UTF-8)
    std::string text;
};

struct Options {
    std::string pki_dir;
    std::string application_uri;
    bool allow_plain_password = false;
    uint32_t max_sessions = 0;  // 0: the stack's default
    uint32_t max_subscriptions_per_session = 0;
    uint32_t max_monitored_items = 0;
    uint32_t max_message_size = 0;
    uint32_t max_publish_requests = 0;
    // Limits against hostile clients, by the keys of set_server_option_dll.
    std::vector<std::pair<std::string, uint64_t>> limits;
    // Security: empty policies = the stack's default (all secure ones).
    std::vector<std::string> security_policies;
    bool policies_set = false;
    bool offer_sign = true;
    bool offer_sign_and_encrypt = true;
    bool offer_none = true;
    bool accept_untrusted_certificates = false;
    uint32_t certificate_validity_days = 0;           // 0: the stack's default
    std::vector<std::string> certificate_host_names;  // beside the machine's own
};

struct LibraryState {
    std::mutex config_mutex;  // groups, vars, options (registration happens before serving)
    std::vector<GroupDef> groups;
    std::vector<VarDef> vars;  // by variable index
    Options options;
    ua::ValueStore store;  // slot = variable index; thread-safe

    std::mutex written_mutex;
    std::vector<WrittenValue> written;
    opcua3_write_callback write_callback = nullptr;
    // Writes answered later: the daemon's callback, and the writes it has still to answer.
    opcua3_write_async_callback write_async_callback = nullptr;
    std::map<uint64_t, std::function<void(uint32_t)>> open_writes;
    uint64_t next_write_id = 1;

    std::atomic<opcua3_log_callback> log_callback{nullptr};
    std::atomic<opcua3_history_callback> history_callback{nullptr};

    std::atomic<bool> running{true};
    std::mutex wake_mutex;
    std::atomic<ua::TcpServer*> server{nullptr};
    ua::ServerStats stats;  // kept across server runs: counters only grow

    void reset();
};

LibraryState& state();
ua::NodeId group_node_id(int32_t group_id);
ua::NodeId variable_node_id(int32_t index);
enum LogLevel : int32_t { kLogError = 0, kLogWarning = 1, kLogInfo = 2 };
void log_line(int32_t level, const std::string& text);

}  // namespace opcua3
