// A stand-in for the OPC UA server library that records every call, so the tests can check
// what the daemon registers and sends.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace {
// Guards calls, running and the wait in UA_ServerNetworkLayerTCP_dll; record takes it itself, so
// code that already holds it must not call record.
std::mutex mu;
std::condition_variable cv;
// Every recorded call in arrival order, one per line; the tests compare it whole, so each format
// below is part of their expected text.
std::string calls;
bool running = false;
int32_t (*write_cb)(int32_t) = nullptr;
void (*log_cb)(int32_t, const char*, int32_t) = nullptr;
void (*write_async_cb)(int32_t, uint64_t) = nullptr;

void record(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    calls += s;
    calls += '\n';
}
}  // namespace

extern "C" {

// Copies under mu into a static buffer, so the pointer stays valid while other threads keep
// recording, until the next call replaces the copy.
__attribute__((visibility("default"))) const char* fake_calls() {
    static std::string copy;
    std::lock_guard<std::mutex> g(mu);
    copy = calls;
    return copy.c_str();
}
__attribute__((visibility("default"))) void fake_reset() {
    std::lock_guard<std::mutex> g(mu);
    calls.clear();
}
// Plays a client write through the plain callback handed to the server call; -1 when no server
// call is in progress to have handed one.
__attribute__((visibility("default"))) int32_t fake_call_write(int32_t index) {
    return write_cb ? write_cb(index) : -1;
}
__attribute__((visibility("default"))) void fake_call_write_async(int32_t index, uint64_t id) {
    if (write_async_cb) write_async_cb(index, id);
}
__attribute__((visibility("default"))) void set_write_async_callback_dll(
    void (*cb)(int32_t, uint64_t)) {
    write_async_cb = cb;
}
// Records the outcome as eight upper-case hex digits, so status 0x803B0000 reads 803B0000; hex has
// room for the eight digits and the terminator.
__attribute__((visibility("default"))) int32_t write_done_dll(uint64_t id, uint32_t status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", status);
    record("write_done " + std::to_string(id) + " " + hex);
    return 0;
}
__attribute__((visibility("default"))) void fake_log(int32_t level, const char* text) {
    if (log_cb) log_cb(level, text, static_cast<int32_t>(std::string(text).size()));
}
void set_log_callback_dll(void (*cb)(int32_t, const char*, int32_t)) {
    log_cb = cb;
}

int32_t create_din_arrays(int32_t vars, int32_t groups) {
    record("create_din_arrays " + std::to_string(vars) + " " + std::to_string(groups));
    return 0;
}
int32_t add_new_group(int32_t len, int32_t id, const char* name) {
    record("add_new_group " + std::to_string(id) + " " + std::string(name, static_cast<size_t>(len)));
    return 0;
}
int32_t Add_new_perem(int32_t len, int32_t index, int32_t type, int32_t group, int32_t r, int32_t w,
                      const char* name) {
    record("Add_new_perem " + std::to_string(index) + " " + std::to_string(type) + " " +
           std::to_string(group) + " " + std::to_string(r) + " " + std::to_string(w) + " " +
           std::string(name, static_cast<size_t>(len)));
    return 0;
}
// creds holds lu bytes of user name followed by lp bytes of password. The call then blocks like a
// server loop until setrunning_bool(false). It records before taking the lock because record locks
// mu itself.
void* UA_ServerNetworkLayerTCP_dll(int32_t port, int32_t no_anon, int32_t lu, int32_t lp,
                                   int32_t (*cb)(int32_t), const char* creds) {
    record("server " + std::to_string(port) + " " + std::to_string(no_anon) + " " +
           std::string(creds, static_cast<size_t>(lu)) + "|" +
           std::string(creds + lu, static_cast<size_t>(lp)));
    std::unique_lock<std::mutex> g(mu);
    write_cb = cb;
    running = true;
    cv.wait(g, [] { return !running; });
    write_cb = nullptr;
    return nullptr;
}
// Records before locking for the same reason; setting false wakes the blocked server call so the
// daemon's server thread can return.
bool setrunning_bool(bool v) {
    record(std::string("setrunning_bool ") + (v ? "1" : "0"));
    std::lock_guard<std::mutex> g(mu);
    running = v;
    cv.notify_all();
    return v;
}
// src and srv are printed as t or 0 so output does not depend on the clock. For type 8, srv is
// printed as a number instead: a uint64 of 18446744073709551615 shows there as -1.
int32_t Set_new_val_to_perem(int32_t type, int32_t index, int32_t b, double d, uint32_t q,
                             int64_t src, int64_t srv) {
    record("val " + std::to_string(type) + " " + std::to_string(index) + " " + std::to_string(b) +
           " " + std::to_string(d) + " " + std::to_string(q) + (src > 0 ? " t" : " 0") + " " +
           (type == 8 ? std::to_string(srv) : std::string(srv > 0 ? "t" : "0")));
    return 0;
}
int32_t Set_new_quality_to_perem(int32_t index, uint32_t q, int64_t src, int64_t srv) {
    record("quality " + std::to_string(index) + " " + std::to_string(q) + (src > 0 ? " t" : " 0") +
           (srv > 0 ? " t" : " 0"));
    return 0;
}
int32_t Set_new_string_to_perem(int32_t type, int32_t index, uint32_t q, int32_t len,
                                const char* text) {
    record("string " + std::to_string(type) + " " + std::to_string(index) + " " +
           std::to_string(q) + " " + std::string(text, static_cast<size_t>(len)));
    return 0;
}
// Every value read back after a write is 7, 21.5 or true, which is why drivers in the tests
// receive int 7, bool 1 and double 21.5.
int32_t get_int32_valwrite_by_index(int32_t) { return 7; }
double get_double_valwrite_by_index(int32_t) { return 21.5; }
bool get_bool_valwrite_by_index(int32_t) { return true; }
void DLL_add() {}
bool getrunning_bool() { return running; }
void Add_All_perem_to_serv() {}
}
