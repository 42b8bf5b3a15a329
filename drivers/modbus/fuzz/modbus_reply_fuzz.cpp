// libFuzzer target: the replies of a Modbus TCP device to one read pass and one write, through
// libmodbus and the driver's handling (merged blocks, exceptions and their split, decoding of every
// type and order). The device is the far end of a socket pair holding the replies in advance.
//
// Input: byte 0 sets Max_gap (low 3 bits); then chunks, each a length byte L and L bytes. A chunk
// is a reply PDU (function code, data), framed with the transaction id libmodbus will expect for
// the next request (1, 2, 3 ...) and the unit id; with bit 7 of L set, the L & 0x7F bytes go out
// as they are (header included).
#include <modbus/modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/paths.h"
#include "drivers/modbus/modbus.h"

namespace {

std::vector<velmord::ModbusTag> tags() {
    using velmord::ModbusOrder;
    using velmord::ModbusType;
    struct Spec {
        int32_t function, address;
        ModbusType type;
        ModbusOrder order;
        int32_t bit;
    };
    const Spec specs[] = {
        {3, 0, ModbusType::Uint16, ModbusOrder::ABCD, -1},
        {3, 1, ModbusType::Float32, ModbusOrder::CDAB, -1},
        {3, 5, ModbusType::Int64, ModbusOrder::DCBA, -1},
        {3, 9, ModbusType::Bool, ModbusOrder::ABCD, 4},
        {3, 12, ModbusType::Uint64, ModbusOrder::BADC, -1},
        {4, 0, ModbusType::Float64, ModbusOrder::ABCD, -1},
        {4, 3, ModbusType::Int32, ModbusOrder::BADC, -1},
        {1, 0, ModbusType::Bool, ModbusOrder::ABCD, -1},
        {1, 3, ModbusType::Bool, ModbusOrder::ABCD, -1},
        {2, 7, ModbusType::Bool, ModbusOrder::ABCD, -1},
    };
    std::vector<velmord::ModbusTag> out;
    for (const Spec& s : specs) {
        velmord::ModbusTag t;
        t.name = "t";
        t.function = s.function;
        t.address = s.address;
        t.type = s.type;
        t.order = s.order;
        t.bit = s.bit;
        t.writable = s.function == 3 || s.function == 1;
        out.push_back(t);
    }
    return out;
}

}  // namespace

// Fault lines go to log_service.txt of the program directory: one that does not exist, so the run
// writes nothing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmord::set_install_path("/nonexistent/velmord-fuzz/velmord");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    velmord::TModbusParams p;
    p.Name_dev = "fuzz";
    p.IP_addr = "127.0.0.1";
    p.Unit_id = 1;
    p.Max_gap = data[0] & 7;
    p.tags = tags();
    auto dev = velmord::modbus_make_device(p);

    std::string stream;
    uint16_t tid = 1;
    for (size_t at = 1; at < size;) {
        const size_t len = data[at] & 0x7F;
        const bool raw = (data[at] & 0x80) != 0;
        ++at;
        const size_t n = std::min(len, size - at);
        if (!raw) {
            const uint16_t mbap_len = static_cast<uint16_t>(n + 1);
            const char head[7] = {static_cast<char>(tid >> 8), static_cast<char>(tid & 0xFF),
                                  0, 0, static_cast<char>(mbap_len >> 8),
                                  static_cast<char>(mbap_len & 0xFF), 1};
            stream.append(head, sizeof head);
            ++tid;
        }
        stream.append(reinterpret_cast<const char*>(data + at), n);
        at += n;
    }

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // The replies wait in the socket; then end of stream, so nothing waits for a time-out.
    size_t sent = 0;
    while (sent < stream.size()) {
        const ssize_t w = ::write(fds[1], stream.data() + sent, stream.size() - sent);
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
    }
    ::shutdown(fds[1], SHUT_WR);
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 502);
    modbus_set_socket(ctx, fds[0]);
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 0, 20000);
    modbus_set_byte_timeout(ctx, 0, 20000);
    velmord::modbus_read_pass(*dev, ctx, nullptr);
    velmord::TModbusWrite w;
    w.tag = 3;  // the bit of a register: read, then written back
    w.flag = true;
    velmord::modbus_write_tag(*dev, ctx, w);
    w.tag = 1;
    w.value = 1.5;
    velmord::modbus_write_tag(*dev, ctx, w);
    modbus_free(ctx);
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
