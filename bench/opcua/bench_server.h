// The stack's server for the in-process benchmarks: VARS Double variables ns=1;i=1..VARS on a
// loopback port, run on a thread of its own whose CPU time the benchmarks read.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "opcua/stack/crypto.h"
#include "opcua/stack/tcp_server.h"

// Runs an OPC UA server with `vars` read-only Double variables on a loopback port, on a thread of
// its own. The constructor fills the value store and address space, listens, starts the thread and
// waits until that thread has published its CPU clock. The destructor stops the server loop and
// joins the thread.
inline double thread_cpu_seconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct BenchServer {
    ua::ValueStore store;
    std::unique_ptr<ua::ServerCore> core;
    std::unique_ptr<ua::TcpServer> tcp;
    std::atomic<bool> running{true};
    std::thread thread;
    clockid_t cpu_clock{};
    std::atomic<bool> started{false};

    BenchServer(uint32_t vars, const ua::ServerConfig& cfg,
                std::shared_ptr<ServerCertificate> cert = nullptr) {
        // Slots run from 1 to vars, so the store needs vars + 1 entries and entry 0 stays unused.
        store.resize(vars + 1);
        core = std::make_unique<ua::ServerCore>(cfg, &store);
        if (cert) core->set_certificate(std::move(cert));
        for (uint32_t i = 1; i <= vars; ++i) {
            store.set_type(i, ua::Builtin::Double);
            ua::Node* n = core->address_space().add_variable(
                ua::NodeId(1, i), ua::QualifiedName{1, "V" + std::to_string(i)},
                ua::NodeId(0, ua::id::ObjectsFolder), ua::NodeId(0, ua::id::Organizes),
                ua::NodeId(0, ua::id::BaseDataVariableType), ua::NodeId(0, ua::id::Double), -1, {});
            n->slot = static_cast<int32_t>(i);
            n->access_level = ua::kAccessRead;
        }
        tcp = std::make_unique<ua::TcpServer>(*core);
        std::string error;
        // Port 0 lets the system pick a free port; the real port is read back below.
        if (!tcp->listen(0, error)) std::abort();
        core->set_port(tcp->port());
        thread = std::thread([this] {
            // The clock is set before `started`, so once the constructor's wait ends, cpu() reads
            // this thread's clock rather than the empty default.
            pthread_getcpuclockid(pthread_self(), &cpu_clock);
            started = true;
            tcp->run(running);
        });
        while (!started) std::this_thread::yield();
    }
    ~BenchServer() {
        running = false;
        // After `running` is cleared, the wake call lets a run loop that is blocked waiting see
        // the change, so the join can return.
        tcp->wake();
        thread.join();
    }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(tcp->port()); }
    double cpu() const { return thread_cpu_seconds(cpu_clock); }
};
