// A server of the stack on a loopback port for the client library's and the client driver's
// tests.
#pragma once
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "crypto.h"
#include "tcp_server.h"

namespace ua::test {

using ua::Builtin;
using ua::NodeId;

// Slots of the test server: 1 Boolean, 2 Int32, 3 Double, 4 String, 5 Double under a string
// identifier "Tank.Level", 6 UInt32.
class ServerUnderTest {
  public:
    // Builds six variables in slots 1 to 6 and starts serving them on a thread of its own; on
    // failure to listen it throws std::runtime_error with the reason.
    explicit ServerUnderTest(ua::ServerConfig cfg = {}, bool with_certificate = false,
                             uint16_t port = 0) {
        // Seven entries so that slot numbers 1 to 6 index the store directly; entry 0 stays
        // unused, as do types[0] and data_types[0].
        store_.resize(7);
        const Builtin types[] = {Builtin::Null,   Builtin::Boolean, Builtin::Int32, Builtin::Double,
                                 Builtin::String, Builtin::Double,  Builtin::UInt32};
        const uint32_t data_types[] = {0, 1, 6, 11, 12, 11, 7};
        for (size_t i = 1; i < 7; ++i) store_.set_type(i, types[i]);
        // Runs on the server thread: records the slot and the first scalar as a double (true as 1,
        // an int64 converted), then answers with write_answer, so a test can set the reply a write
        // gets.
        cfg.on_write = [this](int32_t slot, const ua::Variant& v) {
            written_slot = slot;
            const ua::Scalar& x = v.values.at(0);
            if (auto d = std::get_if<double>(&x)) written = *d;
            if (auto i = std::get_if<int64_t>(&x)) written = static_cast<double>(*i);
            if (auto b = std::get_if<bool>(&x)) written = *b ? 1 : 0;
            return write_answer.load();
        };
        // The core reads values from store_, which is declared earlier and so outlives it.
        core_ = std::make_unique<ua::ServerCore>(cfg, &store_);
        if (with_certificate) core_->set_certificate(certificate());
        for (uint32_t i = 1; i < 7; ++i) {
            // Slot 5 gets the string identifier Tank.Level in namespace 1; every other slot gets
            // numeric identifier i.
            NodeId id = i == 5 ? NodeId::string_id(1, "Tank.Level") : NodeId(1, i);
            ua::Node* n = core_->address_space().add_variable(
                id, ua::QualifiedName{1, "Tag" + std::to_string(i)},
                NodeId(0, ua::id::ObjectsFolder), NodeId(0, ua::id::Organizes),
                NodeId(0, ua::id::BaseDataVariableType), NodeId(0, data_types[i]), -1, {});
            n->slot = static_cast<int32_t>(i);
            n->access_level = ua::kAccessRead | ua::kAccessWrite;
        }
        server_ = std::make_unique<ua::TcpServer>(*core_);
        std::string error;
        if (!server_->listen(port, error)) throw std::runtime_error(error);
        // The port actually bound is read back here, and url() reads it the same way.
        core_->set_port(server_->port());
        // Set before the thread starts, so run() never sees it false before the destructor clears
        // it.
        running_ = true;
        thread_ = std::thread([this] { server_->run(running_); });
    }
    ~ServerUnderTest() {
        // The flag is cleared before wake(), so the woken loop finds it false and returns before
        // join().
        running_ = false;
        server_->wake();
        thread_.join();
    }
    uint16_t port() const { return server_->port(); }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(server_->port()); }
    ua::ValueStore& store() { return store_; }

    static std::shared_ptr<ServerCertificate> certificate() {
        // Made once per process and shared by every server built with a certificate; its directory
        // is removed once loaded.
        static std::shared_ptr<ServerCertificate> cert = [] {
            char dir[] = "/tmp/opcuacli4-server-XXXXXX";
            std::string path = ::mkdtemp(dir);
            auto c =
                load_or_create_server_certificate(path, "urn:velmord:opcua-server", {"localhost"});
            std::filesystem::remove_all(path);
            return std::make_shared<ServerCertificate>(std::move(*c));
        }();
        return cert;
    }

    // Atomic because the write callback stores these on the server thread while a test reads them.
    std::atomic<int32_t> written_slot{-1};
    std::atomic<double> written{0};
    std::atomic<ua::StatusCode> write_answer{ua::status::Good};  // what writes are answered

  private:
    ua::ValueStore store_;
    std::unique_ptr<ua::ServerCore> core_;
    std::unique_ptr<ua::TcpServer> server_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace ua::test
