/*
 * Turns a device entry of the JSON settings into Modbus parameters and a device, then polls it
 * over TCP or over a shared RTU serial line and carries out queued writes. modbus_read_params
 * validates the entry and throws DeviceRefused on bad values, while a bad tag is only left out.
 * modbus_setup_device builds the device with its merged read blocks, registers its tags, attaches
 * it to a polling thread and records it in a process-wide map. Each call of modbus_poll_device
 * serves queued writes first and then runs a read pass when the interval is due. A read pass
 * publishes values or marks tags bad and logs each fault once while it lasts.
 * modbus_write_back_async queues writes under write_mutex; modbus_stop and the destructor complete
 * any that are left with BadShutdown.
 */
#include "drivers/modbus/modbus.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/metrics.h"
#include "config/device_params.h"
#include "config/settings.h"
#include "config/tags.h"
#include "drivers/line/transport.h"
#include "drivers/meter_common/meter_common.h"
#include "opcua/publish/publish.h"
#include "base/ascii.h"

namespace velmord {

namespace {

using Clock = std::chrono::steady_clock;

// ---- reading the entry ----

std::optional<int64_t> whole_number(const rapidjson::Value* v) {
    // Accepts an int64, a finite whole double below 1e15 in magnitude, or a string that strtoll
    // reads completely without overflow. For example 4001.0 and "4002" give 4001 and 4002; 1.5,
    // "12x", null and booleans give nothing.
    if (v == nullptr) return std::nullopt;
    if (v->IsInt64()) return v->GetInt64();
    if (v->IsNumber()) {
        const double d = v->GetDouble();
        // The 1e15 bound keeps the double within int64 and within the range where doubles hold
        // every whole number exactly.
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15)
            return static_cast<int64_t>(d);
        return std::nullopt;
    }
    if (v->IsString()) {
        const std::string s(v->GetString(), v->GetStringLength());
        char* end = nullptr;
        // errno is cleared so that an ERANGE seen afterwards comes from this strtoll; the empty
        // check is needed because strtoll on "" stops at the terminator and would pass the end
        // test.
        errno = 0;
        const long long r = std::strtoll(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0' || errno != 0) return std::nullopt;
        return r;
    }
    return std::nullopt;
}

// A missing, non-whole or out-of-range value throws DeviceRefused, refusing the whole entry; for
// example Port 70000 reports that the value is outside 1..65535.
int32_t checked_int(const rapidjson::Value* v, const char* name, int64_t min, int64_t max) {
    const std::optional<int64_t> n = whole_number(v);
    if (!n || *n < min || *n > max)
        throw DeviceRefused(std::string(name) + " \"" + json_as_text(v) + "\" is outside " +
                            std::to_string(min) + ".." + std::to_string(max));
    return static_cast<int32_t>(*n);
}

// ---- devices of the process, for the write-back ----

struct ModbusState {
    // Devices are held by shared_ptr under mutex, so a write-back that looks one up keeps it alive
    // even if the map is reset meanwhile.
    std::mutex mutex;
    std::map<int32_t, std::shared_ptr<TModbusDevice>> devices;
    bool stopped = false;
};
ModbusState& state() {
    // A function-local static, built on first use and shared by every thread.
    static ModbusState s;
    return s;
}

// ---- line state and logging ----

void log_device(const TModbusDevice& d, const std::string& what) {
    append_log_line(service_log_stamp(std::chrono::system_clock::now()) + " Modbus device \"" +
                        d.params.Name_dev + "\": " + what,
                    "log_service.txt");
}

const char* exception_text(int32_t code) {
    switch (code) {
        case 1:
            return "illegal function";
        case 2:
            return "illegal data address";
        case 3:
            return "illegal data value";
        case 4:
            return "device failure";
        case 5:
            return "acknowledge";
        case 6:
            return "device busy";
        case 8:
            return "memory parity error";
        case 10:
            return "gateway path unavailable";
        case 11:
            return "gateway target failed to respond";
        default:
            return "unknown exception";
    }
}

// The fault's key (one log line per key and device while it lasts) and its line.
std::pair<std::string, std::string> fault_line(const TModbusDevice& d, const ModbusOutcome& o,
                                               const ModbusBlock* b) {
    // For example, start 10 with count 4 reads " (function 3, 10..13)"; a connection fault leaves
    // out the block.
    const std::string where = b == nullptr ? std::string()
                                           : " (function " + std::to_string(b->function) + ", " +
                                                 std::to_string(b->start) + ".." +
                                                 std::to_string(b->start + b->count - 1) + ")";
    // Each fault kind has a fixed key, except exceptions, which are keyed per code so that
    // exceptions 2 and 3 are logged separately.
    switch (o.fault) {
        case ModbusFault::Timeout:
            return {"time-out", "no reply within " + std::to_string(d.params.Timeout) + " ms" +
                                    where + "; its tags are bad until it answers"};
        case ModbusFault::Crc:
            return {"crc", "reply with a wrong CRC" + where + "; the tags it carried are bad"};
        case ModbusFault::Exception:
            return {"exception " + std::to_string(o.exception),
                    "exception " + std::to_string(o.exception) + " (" +
                        exception_text(o.exception) + ")" + where + "; the tags asked are bad"};
        case ModbusFault::Connection:
            return {"connection", std::string("connection to ") + d.params.IP_addr + ":" +
                                      std::to_string(d.params.Port) + " failed (" +
                                      modbus_strerror(o.error) + "); its tags are bad"};
        case ModbusFault::BadReply:
            return {"bad reply", std::string("unusable reply (") + modbus_strerror(o.error) + ")" +
                                     where + "; the tags it carried are bad"};
        case ModbusFault::None:
            break;
    }
    // ModbusFault::None gives an empty key, which PassFaults::add ignores.
    return {"", ""};
}

struct PassFaults {
    // emplace keeps the line of the first block with that key; later blocks with the same fault do
    // not change it.
    std::map<std::string, std::string> seen;  // key -> line of its first occurrence
    void add(const TModbusDevice& d, const ModbusOutcome& o, const ModbusBlock* b) {
        auto [key, line] = fault_line(d, o, b);
        if (!key.empty()) seen.emplace(std::move(key), std::move(line));
    }
};

// One line per fault that starts; one line when a pass is clean again after faults.
void log_faults(TModbusDevice& d, const PassFaults& pass) {
    // A clean pass logs "all reads good again" only when some fault had been logged before.
    if (pass.seen.empty()) {
        if (!d.faults_logged.empty()) log_device(d, "all reads good again");
        d.faults_logged.clear();
        return;
    }
    // Keys that did not recur are forgotten, so the same fault is logged again if it comes back
    // later. For example, a time-out in passes 1 and 2 is logged once; if pass 3 has only a CRC
    // fault, the time-out key is dropped and the CRC line is logged.
    for (auto it = d.faults_logged.begin(); it != d.faults_logged.end();)
        it = pass.seen.count(it->first) ? std::next(it) : d.faults_logged.erase(it);
    for (const auto& [key, line] : pass.seen)
        if (d.faults_logged.emplace(key, true).second) log_device(d, line);
}

// ---- publishing ----

// One tag's value into the reply's batch, as report_tag does: the OPC UA server and then the
// store step. The caller holds Tags_lock.
void publish_into(ReadingBatch& out, const TModbusDevice& d, size_t i, bool bad,
                  const ModbusValue& v) {
    // A tag number of 0 or less means register_tag gave the tag no number (modbus_make_device
    // starts every tag at 0), so nothing is published for it.
    const int32_t tag_no = d.tag_nos[i];
    if (tag_no <= 0) return;
    const int32_t type = d.ua_types[i];
    // UInt64 keeps its full 64-bit value; every other type passes an int32 (0 or 1 for Boolean,
    // the rounded number otherwise) along with the double.
    if (type == kUaUInt64)
        out.uint64(bad, tag_no, type, v.u64);
    else
        out.number(bad, tag_no, type,
                   type == kUaBoolean ? (v.flag ? 1 : 0) : round_to_int32(v.number), v.number);
}

// Marks the listed tags of the device bad (all of them when `only` is null), under one hold of
// Tags_lock.
void publish_bad_tags(const TModbusDevice& d, const std::vector<size_t>* only) {
    DataModel& dm = data_model();
    // Nothing is published once the pollers stop; bad tags carry a default value.
    if (!dm.Pollers_running.load()) return;
    const auto now = std::chrono::system_clock::now();
    std::lock_guard<std::mutex> lock(dm.Tags_lock);
    ReadingBatch out(now);
    if (only != nullptr) {
        for (size_t i : *only) publish_into(out, d, i, true, {});
    } else {
        for (size_t i = 0; i < d.params.tags.size(); ++i) publish_into(out, d, i, true, {});
    }
}

void publish_bad(const TModbusDevice& d, const ModbusBlock& b) {
    publish_bad_tags(d, &b.tags);
}

// Reads one block; on success publishes its tags.
ModbusOutcome read_block(TModbusDevice& d, modbus_t* ctx, const ModbusBlock& b) {
    // Stack buffers sized to the largest read, so a block's count must fit within them.
    uint16_t words[kModbusMaxReadRegisters];
    uint8_t bits[kModbusMaxReadBits];
    int rc = -1;
    errno = 0;
    switch (b.function) {
        case 1:
            rc = modbus_read_bits(ctx, b.start, b.count, bits);
            break;
        case 2:
            rc = modbus_read_input_bits(ctx, b.start, b.count, bits);
            break;
        case 3:
            rc = modbus_read_registers(ctx, b.start, b.count, words);
            break;
        default:
            rc = modbus_read_input_registers(ctx, b.start, b.count, words);
            break;
    }
    ++d.requests;
    // A reply with a count other than the one asked is turned into EMBBADDATA, which
    // modbus_outcome_of classes as BadReply; errno is consulted only when libmodbus itself failed.
    const ModbusOutcome o = modbus_outcome_of(rc == b.count ? rc : -1, rc < 0 ? errno : EMBBADDATA);
    // An exception still counts as a good exchange, because the device answered.
    count_device_exchange(d.dev_pos,
                          o.fault == ModbusFault::None || o.fault == ModbusFault::Exception);
    if (o.fault != ModbusFault::None) return o;
    // Decoded where they are published: one pass over the block's tags under one hold of
    // Tags_lock, with one reading of the clock.
    DataModel& dm = data_model();
    if (!dm.Pollers_running.load()) return o;
    const auto now = std::chrono::system_clock::now();
    const bool bit_function = modbus_bit_function(b.function);
    std::lock_guard<std::mutex> lock(dm.Tags_lock);
    ReadingBatch out(now);
    for (size_t i : b.tags) {
        const ModbusTag& t = d.params.tags[i];
        // Tags index the reply from the block start: a tag at address 12 in a block starting at 9
        // reads words + 3, or bits[3] for a bit function.
        const int32_t at = t.address - b.start;
        publish_into(
            out, d, i, false,
            bit_function ? modbus_decode_bit(t, bits[at]) : modbus_decode_words(t, words + at));
    }
    return o;
}

// A silent device (or a gateway that says its target is) costs one time-out per pass, not one per
// request; a lost connection ends the pass too.
bool ends_pass(const ModbusOutcome& o) {
    // Exceptions 10 and 11 come from a gateway that cannot reach its target, so further requests
    // would fail the same way.
    return o.fault == ModbusFault::Timeout || o.fault == ModbusFault::Connection ||
           (o.fault == ModbusFault::Exception && (o.exception == 10 || o.exception == 11));
}

}  // namespace

// ---- entry ----

TModbusParams modbus_read_params(const rapidjson::Value& entry) {
    // Only the listed names are read and unknown ones are ignored; a name given twice keeps its
    // last value. Mode defaults to tcp and is compared in lower case.
    TModbusParams p;
    const rapidjson::Value* params = json_member(entry, "Params");
    std::string mode = "tcp";
    if (params != nullptr && params->IsArray()) {
        for (const auto& e : params->GetArray()) {
            const rapidjson::Value* n = json_member(e, "Name");
            if (n == nullptr || !n->IsString()) continue;
            const std::string name(n->GetString(), n->GetStringLength());
            const rapidjson::Value* v = json_member(e, "Value");
            if (name == "Name_dev") {
                p.Name_dev = json_as_text(v);
            } else if (name == "Mode") {
                mode = ascii_lower(json_as_text(v));
            } else if (name == "IP_addr") {
                p.IP_addr = json_as_text(v);
            } else if (name == "Port") {
                p.Port = checked_int(v, "Port", 1, 65535);
            } else if (name == "Unit_id") {
                p.Unit_id = checked_int(v, "Unit_id", 0, 255);
            } else if (name == "Com_port") {
                p.Com_port = json_as_text(v);
                // "/dev/ttyS0" is stored as "ttyS0".
                if (p.Com_port.rfind("/dev/", 0) == 0) p.Com_port.erase(0, 5);
            } else if (name == "Baud") {
                p.Baud = checked_int(v, "Baud", 50, 4000000);
            } else if (name == "Parity") {
                p.Parity = json_as_text(v);
            } else if (name == "Stop_bits") {
                p.Stop_bits = checked_int(v, "Stop_bits", 1, 2);
            } else if (name == "Timeout") {
                p.Timeout = checked_int(v, "Timeout", 1, 60000);
            } else if (name == "Interval") {
                p.Interval = checked_int(v, "Interval", 0, 86400);
            } else if (name == "Max_gap") {
                p.Max_gap = checked_int(v, "Max_gap", 0, kModbusMaxReadBits);
            }
        }
    }
    // Checked after the loop, so the RTU and TCP requirements hold whatever the order of the
    // Params.
    if (mode != "tcp" && mode != "rtu")
        throw DeviceRefused("Mode \"" + mode + "\" is not tcp or rtu");
    p.rtu = mode == "rtu";
    if (p.rtu) {
        if (p.Com_port.empty()) throw DeviceRefused("Mode rtu without Com_port");
        // The entry accepts 0..255, which suits TCP unit ids, but an RTU address must be 1..247.
        if (p.Unit_id < 1 || p.Unit_id > 247)
            throw DeviceRefused("Unit_id " + std::to_string(p.Unit_id) +
                                " is no RTU device address (1..247)");
        if (serial_speed_code(p.Baud) == 0)
            throw DeviceRefused("Baud " + std::to_string(p.Baud) + " is no standard speed");
        // Only the first letter counts, in upper case: "even" becomes "E", and an empty Parity is
        // refused.
        const std::string parity =
            p.Parity.empty()
                ? ""
                : std::string(1, std::toupper(static_cast<unsigned char>(p.Parity[0])));
        if (parity != "N" && parity != "E" && parity != "O")
            throw DeviceRefused("Parity \"" + p.Parity + "\" is none of N, E, O");
        p.Parity = parity;
    } else if (p.IP_addr.empty()) {
        throw DeviceRefused("Mode tcp without IP_addr");
    }
    // A bad tag does not refuse the device; its problem is kept as "/tags/<index>: <problem>; the
    // tag is left out" and logged at setup.
    if (const rapidjson::Value* tags = entry_tags(entry)) {
        for (rapidjson::SizeType i = 0; i < tags->Size(); ++i) {
            ModbusTagRead r = modbus_read_tag((*tags)[i]);
            if (r.tag)
                p.tags.push_back(std::move(*r.tag));
            else
                p.skipped.push_back("/tags/" + std::to_string(i) + ": " + r.problem +
                                    "; the tag is left out");
        }
    }
    return p;
}

std::vector<std::string> modbus_entry_problems(const rapidjson::Value& entry) {
    try {
        return modbus_read_params(entry).skipped;
    } catch (const std::exception&) {
        // Only the per-tag problems are returned; a refused entry gives an empty list.
        return {};  // the refusal itself is reported by the check
    }
}

ModbusOutcome modbus_outcome_of(int rc, int error) {
    ModbusOutcome o;
    // A non-negative rc is a success whatever error holds.
    if (rc >= 0) return o;
    o.error = error;
    // EAGAIN is treated the same as a time-out.
    if (error == ETIMEDOUT || error == EAGAIN) {
        o.fault = ModbusFault::Timeout;
    } else if (error == EMBBADCRC) {
        o.fault = ModbusFault::Crc;
    } else if (error > MODBUS_ENOBASE && error < EMBBADCRC) {
        o.fault = ModbusFault::Exception;
        o.exception = error - MODBUS_ENOBASE;
    } else if (error == ECONNRESET || error == EPIPE || error == EBADF || error == ECONNREFUSED ||
               error == ENOTCONN || error == EINVAL || error == EIO) {
        o.fault = ModbusFault::Connection;
    } else {
        o.fault = ModbusFault::BadReply;
    }
    return o;
}

// Queued writes are taken out under write_mutex and completed outside it, so no callback runs
// while the lock is held.
TModbusDevice::~TModbusDevice() {
    if (tcp != nullptr) {
        modbus_close(tcp);
        modbus_free(tcp);
    }
    std::deque<TModbusWrite> left;
    {
        std::lock_guard<std::mutex> lock(write_mutex);
        left.swap(writes);
    }
    for (auto& w : left)
        if (w.done) w.done(modbus_status::BadShutdown);
}

std::shared_ptr<TModbusDevice> modbus_make_device(const TModbusParams& params) {
    auto d = std::make_shared<TModbusDevice>();
    // The copy's skipped list is cleared because setup logs it from the caller's params; tag_nos
    // stay 0 until register_tag gives numbers.
    d->params = params;
    d->params.skipped.clear();
    d->tag_nos.assign(params.tags.size(), 0);
    for (const ModbusTag& t : params.tags) d->ua_types.push_back(modbus_ua_type(t));
    // split runs parallel to blocks: an empty entry means the block is still read merged.
    d->blocks = modbus_plan_reads(params.tags, params.Max_gap);
    d->split.resize(d->blocks.size());
    return d;
}

int32_t modbus_setup_device(int32_t dev_pos, const TModbusParams& params) {
    auto d = modbus_make_device(params);
    d->dev_pos = dev_pos;
    for (const std::string& s : params.skipped) log_device(*d, s);
    for (size_t i = 0; i < d->params.tags.size(); ++i) {
        const ModbusTag& t = d->params.tags[i];
        TagExtras extras;
        // Only writable tags get the driver code, which routes their OPC UA writes to
        // modbus_write_back_async.
        extras.Drv_code = t.writable ? kDrvModbus : 0;
        extras.starts_bad = true;
        // For example "function 3, address 1, <type> CDAB"; the byte order is named only for
        // multi-word types or an order other than ABCD.
        const std::string comment = "function " + std::to_string(t.function) + ", address " +
                                    std::to_string(t.address) + ", " + modbus_type_name(t.type) +
                                    (modbus_type_words(t.type) > 1 || t.order != ModbusOrder::ABCD
                                         ? std::string(" ") + modbus_order_name(t.order)
                                         : std::string()) +
                                    (t.bit >= 0 ? ", bit " + std::to_string(t.bit) : "");
        d->tag_nos[i] = register_tag(static_cast<uint64_t>(dev_pos), i, t.name, comment,
                                     d->ua_types[i], extras);
    }
    TPolling_dev_thread* th = nullptr;
    // RTU devices share the line thread of their Com_port; each TCP device gets a thread of its
    // own, named after it.
    if (d->params.rtu) {
        th = meter_line_thread(d->params.Com_port, 0, 0);
    } else {
        th = create_polling_thread(d->params.Name_dev, kLinkNone);
    }
    Tdev_pollig_th rec;
    rec.Drv_code = kDrvModbus;
    rec.Section = d;
    th->attach_device(std::move(rec));
    {
        ModbusState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // A device already at the same dev_pos is replaced.
        s.devices[dev_pos] = d;
        s.stopped = false;
    }
    return static_cast<int32_t>(d->params.tags.size());
}

std::shared_ptr<TModbusDevice> modbus_device_at(int32_t dev_pos) {
    ModbusState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.devices.find(dev_pos);
    return it == s.devices.end() ? nullptr : it->second;
}

void modbus_reset_devices() {
    ModbusState& s = state();
    // The old map is released when the function returns, after the lock is dropped, so device
    // destructors (closing connections, completing writes) never run under s.mutex.
    std::map<int32_t, std::shared_ptr<TModbusDevice>> old;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        old.swap(s.devices);
        s.stopped = false;
    }
}

void modbus_stop() {
    ModbusState& s = state();
    std::vector<std::shared_ptr<TModbusDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopped = true;
        for (auto& [pos, d] : s.devices) devices.push_back(d);
    }
    // closed makes later write-backs refuse at once and lets wait_for_work return; the queued
    // writes are completed outside write_mutex.
    for (auto& d : devices) {
        std::deque<TModbusWrite> left;
        {
            std::lock_guard<std::mutex> lock(d->write_mutex);
            d->closed = true;
            left.swap(d->writes);
        }
        for (auto& w : left)
            if (w.done) w.done(modbus_status::BadShutdown);
        d->write_cv.notify_all();
    }
}

void modbus_write_back_async(const TAll_tags_of_opc& tag, const WrittenValue& value,
                             WriteDone done) {
    std::shared_ptr<TModbusDevice> d = modbus_device_at(static_cast<int32_t>(tag.Dev_pos));
    // An unknown device, a tag index past the list or a read-only tag is refused at once with
    // BadNotWritable.
    if (d == nullptr || tag.Tag_pos >= d->params.tags.size() ||
        !d->params.tags[tag.Tag_pos].writable) {
        if (done) done(modbus_status::BadNotWritable);
        return;
    }
    TModbusWrite w;
    w.tag = static_cast<size_t>(tag.Tag_pos);
    w.value = value.double_value;
    // A coil or bit is set when either the bool or a nonzero double is written; 0.0 with bool
    // false clears it.
    w.flag = value.bool_value || value.double_value != 0.0;
    w.done = std::move(done);
    w.queued = Clock::now();
    {
        std::lock_guard<std::mutex> lock(d->write_mutex);
        if (!d->closed) {
            d->writes.push_back(std::move(w));
            d->write_cv.notify_all();
            return;
        }
    }
    // The device was closed, so the callback runs here, outside write_mutex.
    if (w.done) w.done(modbus_status::BadShutdown);
}

// ---- reading ----

ModbusOutcome modbus_read_pass(TModbusDevice& d, modbus_t* ctx, const std::atomic<bool>* stop) {
    // Once a fault ends the pass, every later block and part is only marked bad with no request
    // sent. The stop flag is checked only before a fresh block, so a split block's parts always
    // finish. Faults are logged once, at the end, also after a stop.
    ++d.passes;
    PassFaults faults;
    ModbusOutcome ended;
    for (size_t k = 0; k < d.blocks.size(); ++k) {
        const ModbusBlock& b = d.blocks[k];
        if (ended.fault != ModbusFault::None) {
            publish_bad(d, b);
            continue;
        }
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
        if (d.split[k].empty()) {
            const ModbusOutcome o = read_block(d, ctx, b);
            if (o.fault == ModbusFault::None) continue;
            // A block is split only for an exception that does not end the pass; a split that
            // gives fewer than two parts counts as a failure of the whole block.
            std::vector<ModbusBlock> parts;
            if (o.fault == ModbusFault::Exception && !ends_pass(o))
                parts = modbus_split_block(b, d.params.tags);
            if (parts.size() < 2) {
                faults.add(d, o, &b);
                publish_bad(d, b);
                if (ends_pass(o)) ended = o;
                // Left-over bytes of a bad or late reply are dropped, so that they are not read as
                // the answer to the next request.
                if (o.fault == ModbusFault::Crc || o.fault == ModbusFault::BadReply ||
                    o.fault == ModbusFault::Timeout)
                    modbus_flush(ctx);  // a late or garbled rest is no reply to the next request
                continue;
            }
            // An exception for a merged block: ask for each tag alone, so that one register the
            // device does not have marks one tag bad. Illegal address or value will not go away:
            // the block stays split.
            if (o.exception == 2 || o.exception == 3) {
                d.split[k] = parts;
            }
            for (const ModbusBlock& part : parts) {
                if (ended.fault != ModbusFault::None) {
                    publish_bad(d, part);
                    continue;
                }
                const ModbusOutcome po = read_block(d, ctx, part);
                if (po.fault == ModbusFault::None) continue;
                faults.add(d, po, &part);
                publish_bad(d, part);
                if (ends_pass(po)) ended = po;
            }
            continue;
        }
        // A block already split reads each part on its own; unlike the first split, every fault
        // except an exception or a lost connection flushes the line here.
        for (const ModbusBlock& part : d.split[k]) {
            if (ended.fault != ModbusFault::None) {
                publish_bad(d, part);
                continue;
            }
            const ModbusOutcome po = read_block(d, ctx, part);
            if (po.fault == ModbusFault::None) continue;
            faults.add(d, po, &part);
            publish_bad(d, part);
            if (ends_pass(po)) ended = po;
            if (po.fault != ModbusFault::Exception && po.fault != ModbusFault::Connection)
                modbus_flush(ctx);
        }
    }
    log_faults(d, faults);
    // The outcome that ended the pass lets tcp_pass drop the connection when it is a Connection
    // fault.
    return ended;
}

// ---- writing ----

namespace {

uint32_t write_status_of(const ModbusOutcome& o) {
    switch (o.fault) {
        case ModbusFault::None:
            return modbus_status::Good;
        case ModbusFault::Timeout:
            return modbus_status::BadTimeout;
        case ModbusFault::Exception:
            // Exceptions 1 and 2 are reported as not writable, 3 as out of range, and any other
            // exception as a device failure; CRC and bad replies fall to communication error.
            if (o.exception == 1 || o.exception == 2) return modbus_status::BadNotWritable;
            if (o.exception == 3) return modbus_status::BadOutOfRange;
            return modbus_status::BadDeviceFailure;
        case ModbusFault::Connection:
            return modbus_status::BadNotConnected;
        default:
            return modbus_status::BadCommunicationError;
    }
}

ModbusOutcome write_registers(TModbusDevice& d, modbus_t* ctx, int32_t address,
                              const std::vector<uint16_t>& words) {
    errno = 0;
    // A single word goes out with function 6, unless this device has already refused it.
    if (words.size() == 1 && !d.register_multiple) {
        const int rc = modbus_write_register(ctx, address, words[0]);
        const ModbusOutcome o = modbus_outcome_of(rc, errno);
        // Exception 1 means the device lacks function 6: register_multiple is set for every later
        // write and this one is retried at once with function 16.
        if (!(o.fault == ModbusFault::Exception && o.exception == 1)) return o;
        d.register_multiple = true;  // a device that knows only function 16
    }
    errno = 0;
    const int rc =
        modbus_write_registers(ctx, address, static_cast<int>(words.size()), words.data());
    return modbus_outcome_of(rc, errno);
}

}  // namespace

uint32_t modbus_write_tag(TModbusDevice& d, modbus_t* ctx, const TModbusWrite& w) {
    if (w.tag >= d.params.tags.size()) return modbus_status::BadNotWritable;
    const ModbusTag& t = d.params.tags[w.tag];
    // Functions 2 and 4 read input tables, which Modbus has no write function for.
    if (!t.writable || t.function == 2 || t.function == 4) return modbus_status::BadNotWritable;
    ModbusOutcome o;
    if (t.function == 1) {
        errno = 0;
        if (!d.coil_multiple) {
            const int rc = modbus_write_bit(ctx, t.address, w.flag ? 1 : 0);
            o = modbus_outcome_of(rc, errno);
            // The same fallback as for registers: after exception 1, single-coil writes are
            // dropped for this device and function 15 is used instead.
            if (o.fault == ModbusFault::Exception && o.exception == 1) d.coil_multiple = true;
        }
        if (d.coil_multiple) {
            const uint8_t bit = w.flag ? 1 : 0;
            errno = 0;
            o = modbus_outcome_of(modbus_write_bits(ctx, t.address, 1, &bit), errno);
        }
    } else if (t.type == ModbusType::Bool) {
        uint16_t word = 0;
        if (t.bit >= 0) {
            // A bit of a holding register: the register is read and written back with the bit
            // changed.
            errno = 0;
            const int rc = modbus_read_registers(ctx, t.address, 1, &word);
            // If the read fails, o keeps its fault and the write below is skipped.
            o = modbus_outcome_of(rc == 1 ? 0 : -1, rc < 0 ? errno : EMBBADDATA);
            // bit 4 gives mask 0x0010; only that bit of the read word changes.
            const uint16_t mask = static_cast<uint16_t>(1u << t.bit);
            word =
                w.flag ? static_cast<uint16_t>(word | mask) : static_cast<uint16_t>(word & ~mask);
        } else {
            word = w.flag ? 1 : 0;
        }
        if (o.fault == ModbusFault::None) o = write_registers(d, ctx, t.address, {word});
    } else {
        const std::optional<std::vector<uint16_t>> words = modbus_encode_words(t, w.value);
        // A value the tag's type cannot hold is refused before any request and is not counted as
        // an exchange.
        if (!words) return modbus_status::BadOutOfRange;
        o = write_registers(d, ctx, t.address, *words);
    }
    count_device_exchange(d.dev_pos,
                          o.fault == ModbusFault::None || o.fault == ModbusFault::Exception);
    if (o.fault == ModbusFault::Crc || o.fault == ModbusFault::BadReply ||
        o.fault == ModbusFault::Timeout)
        modbus_flush(ctx);
    // Every failed write is logged, without the once-per-fault limit that reads have.
    if (o.fault != ModbusFault::None)
        log_device(d,
                   std::string("write to \"") + t.name + "\" failed: " + modbus_strerror(o.error));
    return write_status_of(o);
}

// ---- the pass ----

namespace {

// The RTU context of a line: libmodbus frames the exchanges on the port the thread has opened.
struct TModbusLineData : TThreadDriverData {
    modbus_t* ctx = nullptr;
    ~TModbusLineData() override {
        // The context is freed but never closed, because closing it would close the port the
        // thread owns.
        if (ctx != nullptr) modbus_free(ctx);  // the port belongs to the thread
    }
};

std::unique_ptr<TThreadDriverData> make_line_data() {
    return std::make_unique<TModbusLineData>();
}

modbus_t* line_context(TPolling_dev_thread& th) {
    // Created once per line thread, on first use.
    auto* data = th.thread_data<TModbusLineData>(kDrvModbus);
    if (data == nullptr) {
        auto fresh = std::make_unique<TModbusLineData>();
        data = fresh.get();
        th.Driver_data.emplace_back(kDrvModbus, std::move(fresh));
    }
    // The device path and settings only give an RTU framing context; it is never connected, and
    // rtu_pass sets the thread's open port on it before each use.
    if (data->ctx == nullptr) data->ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    return data->ctx;
}

void set_timeouts(modbus_t* ctx, int32_t timeout_ms) {
    const uint32_t ms = static_cast<uint32_t>(timeout_ms);
    // Milliseconds split into seconds and microseconds: 1500 ms gives 1 s and 500000 µs. Timeout
    // is at least 1 after parsing, so the cast keeps the value.
    modbus_set_response_timeout(ctx, ms / 1000, (ms % 1000) * 1000);
    // The gap allowed between bytes of one reply is capped at 500 ms.
    const uint32_t byte_ms = std::min<uint32_t>(ms, 500);
    modbus_set_byte_timeout(ctx, byte_ms / 1000, (byte_ms % 1000) * 1000);
}

std::vector<TModbusWrite> take_writes(TModbusDevice& d) {
    std::lock_guard<std::mutex> lock(d.write_mutex);
    // The whole queue is moved out under the lock, so writes run and callbacks fire without
    // holding write_mutex.
    std::vector<TModbusWrite> out(std::make_move_iterator(d.writes.begin()),
                                  std::make_move_iterator(d.writes.end()));
    d.writes.clear();
    return out;
}

// Carries out the queued writes (or refuses them when there is no ctx); true when one found the
// connection lost.
bool serve_writes(TModbusDevice& d, modbus_t* ctx, uint32_t refusal) {
    bool lost = false;
    for (TModbusWrite& w : take_writes(d)) {
        uint32_t status = refusal;
        // Age is checked first: a write queued longer than kModbusWriteMaxAge gets BadTimeout even
        // when the line is up.
        if (Clock::now() - w.queued > kModbusWriteMaxAge) {
            status = modbus_status::BadTimeout;
        } else if (ctx != nullptr && !lost) {
            status = modbus_write_tag(d, ctx, w);
            // Once one write finds the connection lost, the rest are not tried and get the refusal
            // status.
            lost = status == modbus_status::BadNotConnected;
        }
        if (w.done) w.done(status);
    }
    return lost;
}

bool writes_waiting(TModbusDevice& d) {
    std::lock_guard<std::mutex> lock(d.write_mutex);
    return !d.writes.empty();
}

void publish_all_bad(const TModbusDevice& d) {
    publish_bad_tags(d, nullptr);
}

// Whether the device's poll is due now; moves its time on by one interval.
bool poll_due(TModbusDevice& d) {
    // A fixed cadence: with an interval of 10 s and next_poll at 100, a call at 103 moves it to
    // 110. A call at 125 would give 120, which is already past, so the next poll restarts at 135.
    // An Interval of 0 makes every call due.
    const auto now = Clock::now();
    if (now < d.next_poll) return false;
    const auto interval = std::chrono::seconds(d.params.Interval);
    d.next_poll += interval;
    if (d.next_poll <= now) d.next_poll = now + interval;
    return true;
}

void rtu_pass(TModbusDevice& d, TPolling_dev_thread& th) {
    const bool due = poll_due(d);
    // Queued writes are served even when no poll is due.
    if (!due && !writes_waiting(d)) return;
    const TModbusParams& p = d.params;
    modbus_t* ctx = nullptr;
    // A line the meters reach through a converter (TCP) has no port to frame on.
    if (th.Link_kind == kLinkSerial && th.thread_open_port() && th.Port_fd >= 0) {
        // The device's own speed, parity and stop bits; a meter of the same line sets its own
        // again when its pass comes.
        const std::string key = "modbus baud=" + std::to_string(p.Baud) + " parity=" + p.Parity +
                                " stop=" + std::to_string(p.Stop_bits);
        // Port settings are reprogrammed only when they differ from the last ones applied to the
        // line. Parity[0] is safe because an RTU entry always has a validated parity.
        if (th.Port_settings_key != key) {
            apply_line_settings(p.Baud, 8, p.Parity[0], p.Stop_bits == 2 ? 2 : 0, false, false,
                                th.Port_fd, p.Timeout);
            th.Port_settings_key = key;
        }
        ctx = line_context(th);
    }
    if (ctx != nullptr) {
        modbus_set_socket(ctx, th.Port_fd);
        modbus_set_slave(ctx, p.Unit_id);
        set_timeouts(ctx, p.Timeout);
    }
    // Without a context, every queued write gets BadNotConnected.
    serve_writes(d, ctx, modbus_status::BadNotConnected);
    if (!due) return;
    if (ctx == nullptr) {
        PassFaults f;
        // The port fault is logged under its own key, once until a pass is clean again.
        f.seen.emplace("port", "serial port " + p.Com_port + " cannot be opened; its tags are bad");
        log_faults(d, f);
        publish_all_bad(d);
        return;
    }
    modbus_read_pass(d, ctx, &th.stop_flag());
}

bool tcp_connect(TModbusDevice& d) {
    // The context is kept between tries; the unit id and time-outs are set again on each attempt.
    if (d.connected) return true;
    const auto now = Clock::now();
    if (now < d.next_connect) return false;
    if (d.tcp == nullptr) {
        d.tcp = modbus_new_tcp_pi(d.params.IP_addr.c_str(), std::to_string(d.params.Port).c_str());
        if (d.tcp == nullptr) return false;
    }
    modbus_set_slave(d.tcp, d.params.Unit_id);
    set_timeouts(d.tcp, d.params.Timeout);
    errno = 0;
    if (modbus_connect(d.tcp) == 0) {
        d.connected = true;
        d.backoff = std::chrono::milliseconds(0);
        return true;
    }
    // errno is saved before modbus_close can change it.
    const int err = errno;
    modbus_close(d.tcp);
    // The wait between failed tries doubles from 1 s (1, 2, 4 s ...) up to kModbusMaxBackoff, and
    // a success resets it.
    d.backoff =
        std::min(kModbusMaxBackoff, std::max(std::chrono::milliseconds(1000), d.backoff * 2));
    d.next_connect = Clock::now() + d.backoff;
    PassFaults f;
    // A Connection fault without a block; the once-per-key logging gives one line per outage.
    f.add(d, {ModbusFault::Connection, 0, err}, nullptr);
    log_faults(d, f);
    return false;
}

void tcp_drop(TModbusDevice& d) {
    if (d.tcp != nullptr) modbus_close(d.tcp);
    d.connected = false;
    // backoff is kept, so if this immediate retry fails the wait grows from its last value.
    d.next_connect = Clock::now();  // the first try again is at once
}

// Waits until the next poll is due, a write arrives or the thread is asked to stop, in slices
// short enough to notice the stop.
void wait_for_work(TModbusDevice& d, const TPolling_dev_thread& th) {
    // Checking and waiting under write_mutex means a write queued between the check and the wait
    // still wakes it through write_cv. The 100 ms slices let it notice terminated().
    std::unique_lock<std::mutex> lock(d.write_mutex);
    while (!th.terminated() && d.writes.empty() && !d.closed) {
        const auto now = Clock::now();
        if (now >= d.next_poll) break;
        const auto slice =
            std::min<Clock::duration>(d.next_poll - now, std::chrono::milliseconds(100));
        d.write_cv.wait_for(lock, slice);
    }
}

void tcp_pass(TModbusDevice& d, TPolling_dev_thread& th) {
    const bool due = poll_due(d);
    if (due || writes_waiting(d)) {
        bool up = tcp_connect(d);
        // Writes come before the read; if one finds the connection lost, it is dropped and a due
        // poll only marks all tags bad.
        if (serve_writes(d, up ? d.tcp : nullptr, modbus_status::BadNotConnected)) {
            tcp_drop(d);
            up = false;
        }
        if (due) {
            if (!up) {
                publish_all_bad(d);
            } else {
                const ModbusOutcome o = modbus_read_pass(d, d.tcp, &th.stop_flag());
                if (o.fault == ModbusFault::Connection) tcp_drop(d);
            }
        }
    }
    wait_for_work(d, th);
}

}  // namespace

void modbus_poll_device(int32_t dev_index, TPolling_dev_thread& th) {
    // An index outside the thread's device list, or a device whose section is not a TModbusDevice,
    // is ignored.
    if (dev_index < 0 || static_cast<size_t>(dev_index) >= th.Devices.size()) return;
    TModbusDevice* d = th.Devices[static_cast<size_t>(dev_index)].section<TModbusDevice>();
    if (d == nullptr) return;
    if (d->params.rtu)
        rtu_pass(*d, th);
    else
        tcp_pass(*d, th);
}

std::unique_ptr<TThreadDriverData> modbus_make_thread_data() {
    return make_line_data();
}

}  // namespace velmord
