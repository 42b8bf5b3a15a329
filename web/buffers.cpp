#include "web/buffers.h"

#include <mutex>
#include <vector>

namespace velmord::web {

namespace {

constexpr size_t kMaxKept = 8;  // enough for the answers in flight at once; more are freed
constexpr size_t kMaxKeptCapacity = 8 * 1024 * 1024;  // larger ones go back to the system

struct Pool {
    std::mutex lock;
    std::vector<std::string> free;
};

Pool& pool() {
    static Pool p;
    return p;
}

}  // namespace

std::string take_dirty_buffer() {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    if (p.free.empty()) return {};
    std::string s = std::move(p.free.back());
    p.free.pop_back();
    return s;
}

std::string take_buffer() {
    std::string s = take_dirty_buffer();
    s.clear();
    return s;
}

void give_back_buffer(std::string&& buffer) {
    if (buffer.capacity() > kMaxKeptCapacity || buffer.capacity() < 4096) return;
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    if (p.free.size() < kMaxKept) p.free.push_back(std::move(buffer));
}

}  // namespace velmord::web
