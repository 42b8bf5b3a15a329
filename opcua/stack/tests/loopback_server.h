// The stack's server on a free loopback port, on its own thread, for the tests that talk to
// it over TCP: Double variables ns=1;i=1..n named "Tag1".."TagN" on value-store slots 1..n,
// readable and writable. Writes and log lines are recorded unless the test brings its own.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client.h"
#include "crypto.h"
#include "server.h"
#include "tcp_server.h"

namespace ua::test {

class LoopbackServer : public ::testing::Test {
  protected:
    void TearDown() override { stop(); }

    void start(ServerConfig cfg = {}, uint32_t variables = 2, bool with_certificate = false) {
        store_.resize(variables + 1);
        for (uint32_t i = 1; i <= variables; ++i) store_.set_type(i, Builtin::Double);
        if (!cfg.on_write)
            cfg.on_write = [this](int32_t slot, const Variant& v) {
                writes_++;
                written_slot_ = slot;
                written_ = std::get<double>(v.values.at(0));
                return status::Good;
            };
        if (!cfg.log)
            cfg.log = [this](const std::string& l) {
                std::lock_guard g(log_mutex_);
                log_ += l + "\n";
            };
        core_ = std::make_unique<ServerCore>(cfg, &store_);
        if (with_certificate) core_->set_certificate(certificate());
        for (uint32_t i = 1; i <= variables; ++i) {
            Node* n = core_->address_space().add_variable(
                NodeId(1, i), QualifiedName{1, "Tag" + std::to_string(i)},
                NodeId(0, id::ObjectsFolder), NodeId(0, id::Organizes),
                NodeId(0, id::BaseDataVariableType), NodeId(0, id::Double), -1, {});
            n->slot = static_cast<int32_t>(i);
            n->access_level = kAccessRead | kAccessWrite;
        }
        prepare(*core_);
        server_ = std::make_unique<TcpServer>(*core_);
        std::string error;
        ASSERT_TRUE(server_->listen(0, error)) << error;
        core_->set_port(server_->port());
        running_ = true;
        thread_ = std::thread([this] { server_->run(running_); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) {
            server_->wake();
            thread_.join();
        }
        server_.reset();
        core_.reset();
    }
    // Called with the server's nodes in place, before it serves: a fixture's own set-up.
    virtual void prepare(ServerCore&) {}
    uint16_t port() const { return server_->port(); }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port()); }
    std::string log() {
        std::lock_guard g(log_mutex_);
        return log_;
    }

    // One key for the whole test program: RSA key generation is slow.
    static std::shared_ptr<ServerCertificate> certificate() {
        static std::shared_ptr<ServerCertificate> cert = [] {
            std::string dir =
                (std::filesystem::temp_directory_path() / "ua-stack-test-XXXXXX").string();
            std::string path = ::mkdtemp(dir.data());
            auto c =
                load_or_create_server_certificate(path, "urn:velmord:opcua-server", {"localhost"});
            std::filesystem::remove_all(path);
            return std::make_shared<ServerCertificate>(std::move(*c));
        }();
        return cert;
    }

    ValueStore store_;
    std::unique_ptr<ServerCore> core_;
    std::unique_ptr<TcpServer> server_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::atomic<int> writes_{0};
    std::atomic<int32_t> written_slot_{-1};
    std::atomic<double> written_{0};
    std::mutex log_mutex_;
    std::string log_;
};

// The status a client call fails with (Good when it does not).
template <typename F>
StatusCode status_of(F&& f) {
    try {
        f();
    } catch (const ClientError& e) {
        return e.code;
    }
    return status::Good;
}

}  // namespace ua::test
