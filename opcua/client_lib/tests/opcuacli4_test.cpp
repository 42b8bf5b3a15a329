// libopcuacli4.so through its C interface against the stack's own server on a loopback port:
// values, types, status and time stamps of mirrored variables, identifiers in every form,
// writes, user-name log-in, security selection, a lost server, and calls from two threads.
#include "opcuacli4.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using ua::test::ServerUnderTest;

// Client numbers of this program: each test takes its own, so no state leaks between tests.
std::atomic<int32_t> g_next_client{0};

class ClientLib : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki_ = std::filesystem::temp_directory_path() /
               ("opcuacli4-test-pki-" + std::to_string(getpid()));
        ::setenv("OPCUACLI4_PKI_DIR", pki_.c_str(), 1);
        ASSERT_EQ(create_din_arrays_cli(32), 0);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(pki_); }

    // A new client with the test server's tags 1..6 at positions 0..5, plus one unknown
    // node at position 6.
    int32_t new_client() {
        int32_t cli = g_next_client++;
        EXPECT_EQ(create_din_array_tag(cli, 7), 0);
        for (int32_t p = 0; p < 7; ++p) {
            if (p == 4) {
                std::string ident = "s=Tank.Level";
                EXPECT_EQ(add_tag_to_cli_with_numeric_dll(
                              cli, p, 1, 0, 0, static_cast<int32_t>(ident.size()), ident.data()),
                          0);
            } else {
                EXPECT_EQ(
                    add_tag_to_cli_with_numeric_dll(cli, p, 1, 1, p == 6 ? 999 : p + 1, 0, nullptr),
                    0);
            }
        }
        return cli;
    }
    static int32_t connect(int32_t cli, const std::string& url, const std::string& user = "",
                           const std::string& password = "", int32_t security = 1) {
        std::string buf = user + password + url;
        return create_new_client_dll(user.empty() ? 0 : 1, cli, 250,
                                     static_cast<int32_t>(user.size()),
                                     static_cast<int32_t>(password.size()),
                                     static_cast<int32_t>(url.size()), security, 0, buf.data());
    }
    // Publish rounds until tag pos has a new value (bounded).
    static bool wait_changed(int32_t cli, int32_t pos, std::chrono::milliseconds limit = 5s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int32_t rc = Subscriptions_manuallySendPublishRequest_dll(cli);
            if (rc > 1) return false;
            if (Get_is_changed_tag_dll(cli, pos)) return true;
        }
        return false;
    }

    static std::filesystem::path pki_;
};

std::filesystem::path ClientLib::pki_;

TEST_F(ClientLib, MirrorsValuesTypesStatusAndTimeStamps) {
    ServerUnderTest server;
    auto& s = server.store();
    s.set_number(1, 1, 0, 0, ua::status::Good, 111, 222);
    s.set_number(2, 42, 0, 0, ua::status::Good, 111, 222);
    s.set_number(3, 0, 0, 2.75, ua::status::Good, 111, 222);
    s.set_text(4, "hello", ua::status::Good, 111, 222);
    s.set_number(5, 0, 0, -7.5, ua::status::Good, 111, 222);
    s.set_number(6, 0, 7, 7, ua::status::Good, 111, 222);
    int32_t cli = new_client();
    ASSERT_EQ(connect(cli, server.url()), 0);

    ASSERT_TRUE(wait_changed(cli, 0));
    EXPECT_EQ(Get_type_tag_dll(cli, 0), 0);
    EXPECT_EQ(Get_status_tag_dll(cli, 0), 0);
    EXPECT_TRUE(Get_bool_val_tag_dll(cli, 0));
    EXPECT_EQ(Get_source_timesamp_tag_dll(cli, 0), 111);
    EXPECT_EQ(Get_server_timesamp_tag_dll(cli, 0), 222);
    EXPECT_FALSE(Get_is_changed_tag_dll(cli, 0));  // reading the flag cleared it

    ASSERT_TRUE(wait_changed(cli, 1));
    EXPECT_EQ(Get_type_tag_dll(cli, 1), 5);
    EXPECT_EQ(Get_int32_val_tag_dll(cli, 1), 42);
    EXPECT_EQ(Get_double_val_tag_dll(cli, 1), 42.0);

    ASSERT_TRUE(wait_changed(cli, 2));
    EXPECT_EQ(Get_type_tag_dll(cli, 2), 10);
    EXPECT_EQ(Get_double_val_tag_dll(cli, 2), 2.75);

    ASSERT_TRUE(wait_changed(cli, 3));
    EXPECT_EQ(Get_type_tag_dll(cli, 3), 11);  // not numeric: the type code says so

    ASSERT_TRUE(wait_changed(cli, 4));  // "s=Tank.Level" is the string identifier Tank.Level
    EXPECT_EQ(Get_double_val_tag_dll(cli, 4), -7.5);

    ASSERT_TRUE(wait_changed(cli, 5));
    EXPECT_EQ(Get_type_tag_dll(cli, 5), 6);  // UInt32
    EXPECT_EQ(Get_double_val_tag_dll(cli, 5), 7.0);

    // The unknown node is reported bad at once; the others have monitored items.
    EXPECT_TRUE(Get_is_changed_tag_dll(cli, 6));
    EXPECT_EQ(static_cast<uint32_t>(Get_status_tag_dll(cli, 6)), ua::status::BadNodeIdUnknown);
    EXPECT_NE(Get_monitor_id_tag_dll(cli, 2), 0u);
    EXPECT_EQ(Get_monitor_id_tag_dll(cli, 6), 0u);

    // A bad status keeps the value.
    s.set_status(3, ua::status::Bad, 333, 444);
    ASSERT_TRUE(wait_changed(cli, 2));
    EXPECT_NE(Get_status_tag_dll(cli, 2), 0);
    EXPECT_EQ(Get_double_val_tag_dll(cli, 2), 2.75);

    // Nothing new: result 1.
    for (int i = 0; i < 3; ++i) Subscriptions_manuallySendPublishRequest_dll(cli);
    EXPECT_EQ(Subscriptions_manuallySendPublishRequest_dll(cli), 1);
    EXPECT_EQ(Delete_UA_subscription_dll(cli), 0);
    EXPECT_EQ(Subscriptions_manuallySendPublishRequest_dll(cli), 3);
}

TEST_F(ClientLib, WritesAreConvertedToTheRemoteType) {
    ServerUnderTest server;
    server.store().set_number(2, 1, 0, 0, ua::status::Good, 1, 2);
    server.store().set_number(3, 0, 0, 1, ua::status::Good, 1, 2);
    int32_t cli = new_client();
    ASSERT_EQ(connect(cli, server.url()), 0);
    ASSERT_TRUE(wait_changed(cli, 1));
    // An Int32 variable takes the double rounded (the server refuses a Double there).
    EXPECT_EQ(write_tag_dll(cli, 1, 10, 17.6, 0, false), 0);
    EXPECT_EQ(server.written_slot, 2);
    EXPECT_EQ(server.written, 18.0);
    // Double variable; the high-level write asks for the data type first.
    EXPECT_EQ(write_tag_highlevel_dll(cli, 2, 5, 0, 9, false), 0);
    EXPECT_EQ(server.written_slot, 3);
    EXPECT_EQ(server.written, 9.0);
    // Boolean variable never seen yet: its type is read.
    EXPECT_EQ(write_tag_dll(cli, 0, 0, 0, 0, true), 0);
    EXPECT_EQ(server.written_slot, 1);
    EXPECT_EQ(server.written, 1.0);
    EXPECT_EQ(write_tag_dll(cli, 99, 0, 0, 0, true), -1);
    Delete_UA_subscription_dll(cli);
    EXPECT_EQ(write_tag_dll(cli, 0, 0, 0, 0, true), 3);
}

TEST_F(ClientLib, UserNameLogInAndRefusals) {
    ua::ServerConfig cfg;
    cfg.allow_anonymous = false;
    cfg.user = "operator";
    cfg.password = "s3cret";
    cfg.offer_sign = cfg.offer_sign_and_encrypt = false;  // None only: the token is encrypted
    cfg.security_policies.clear();
    ServerUnderTest server(cfg, true);
    int32_t cli = new_client();
    // The password is encrypted for the server's certificate: an unknown server gets none, even
    // while no certificate is trusted yet. Its certificate waits in rejected/ for the operator.
    namespace fs = std::filesystem;
    fs::remove_all(pki_ / "trusted");
    fs::remove_all(pki_ / "rejected");
    EXPECT_EQ(static_cast<uint32_t>(connect(cli, server.url(), "operator", "s3cret")),
              ua::status::BadCertificateUntrusted);
    ASSERT_TRUE(fs::is_directory(pki_ / "rejected/certs"));
    int moved = 0;
    fs::create_directories(pki_ / "trusted/certs");
    for (const auto& e : fs::directory_iterator(pki_ / "rejected/certs")) {
        fs::rename(e.path(), pki_ / "trusted/certs" / e.path().filename());
        ++moved;
    }
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(connect(cli, server.url(), "operator", "s3cret"), 0);
    EXPECT_EQ(static_cast<uint32_t>(connect(cli, server.url(), "operator", "wrong")),
              ua::status::BadUserAccessDenied);
    EXPECT_NE(connect(cli, server.url()), 0);  // anonymous refused
    // Nobody listens here.
    EXPECT_NE(connect(cli, "opc.tcp://127.0.0.1:1"), 0);
    EXPECT_NE(connect(cli, "not-a-url"), 0);
}

TEST_F(ClientLib, PicksASecureEndpointWhenOffered) {
    ua::ServerConfig cfg;
    cfg.offer_none = false;  // the None endpoint serves discovery only
    cfg.accept_untrusted_certificates = true;
    cfg.pki_dir = (pki_ / "server").string();
    ServerUnderTest server(cfg, true);
    server.store().set_number(3, 0, 0, 5.5, ua::status::Good, 1, 2);
    int32_t cli = new_client();
    ASSERT_EQ(connect(cli, server.url()), 0);
    ASSERT_TRUE(wait_changed(cli, 2));
    EXPECT_EQ(Get_double_val_tag_dll(cli, 2), 5.5);
    // With security off the client wants the None endpoint, which this server does not serve.
    EXPECT_NE(connect(cli, server.url(), "", "", 0), 0);
}

TEST_F(ClientLib, ALostServerIsReported) {
    auto server = std::make_unique<ServerUnderTest>();
    server->store().set_number(3, 0, 0, 1, ua::status::Good, 1, 2);
    int32_t cli = new_client();
    ASSERT_EQ(connect(cli, server->url()), 0);
    ASSERT_TRUE(wait_changed(cli, 2));
    server.reset();
    int32_t rc = 0;
    auto until = std::chrono::steady_clock::now() + 3s;
    while (rc <= 1 && std::chrono::steady_clock::now() < until)
        rc = Subscriptions_manuallySendPublishRequest_dll(cli);
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(Delete_server_dll(cli), 0);
    EXPECT_EQ(Subscriptions_manuallySendPublishRequest_dll(cli), 3);
}

TEST_F(ClientLib, TwoClientsAndWritesFromAnotherThread) {
    ServerUnderTest server;
    int32_t a = new_client(), b = new_client();
    ASSERT_EQ(connect(a, server.url()), 0);
    ASSERT_EQ(connect(b, server.url()), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad_polls{0}, writes_ok{0}, seen_a{0}, seen_b{0};
    auto poll = [&](int32_t cli, std::atomic<int>& seen) {
        while (!stop) {
            if (Subscriptions_manuallySendPublishRequest_dll(cli) > 1) ++bad_polls;
            if (Get_is_changed_tag_dll(cli, 2)) ++seen;
        }
    };
    std::thread ta(poll, a, std::ref(seen_a)), tb(poll, b, std::ref(seen_b));
    std::thread writer([&] {
        for (int i = 0; i < 50; ++i) {
            if (write_tag_dll(a, 2, 10, i, 0, false) == 0) ++writes_ok;
            server.store().set_number(3, 0, 0, i, ua::status::Good, 1, 2);
            std::this_thread::sleep_for(10ms);
        }
    });
    writer.join();
    std::this_thread::sleep_for(600ms);
    stop = true;
    ta.join();
    tb.join();
    EXPECT_EQ(bad_polls, 0);
    EXPECT_EQ(writes_ok, 50);
    EXPECT_GT(seen_a, 0);
    EXPECT_GT(seen_b, 0);
    Delete_UA_subscription_dll(a);
    Delete_UA_subscription_dll(b);
}

TEST_F(ClientLib, GuidAndOpaqueIdentifiers) {
    ServerUnderTest server;
    int32_t cli = g_next_client++;
    ASSERT_EQ(create_din_array_tag(cli, 4), 0);
    auto add = [&](int32_t pos, const std::string& text) {
        return add_tag_to_cli_with_numeric_dll(cli, pos, 1, 0, 0, static_cast<int32_t>(text.size()),
                                               text.data());
    };
    EXPECT_EQ(add(0, "g=72962b91-fa75-4ae6-8d28-b404dc7daf63"), 0);
    EXPECT_EQ(add(1, "b=AQID"), 0);
    EXPECT_EQ(add(2, "g=not-a-guid"), -1);
    EXPECT_EQ(add(3, "b=!!"), -1);
    ASSERT_EQ(connect(cli, server.url()), 0);
    // Well-formed ids reach the server, which knows no such node; malformed ones never leave.
    for (int32_t pos : {0, 1}) {
        EXPECT_TRUE(Get_is_changed_tag_dll(cli, pos));
        EXPECT_EQ(static_cast<uint32_t>(Get_status_tag_dll(cli, pos)),
                  ua::status::BadNodeIdUnknown);
    }
    for (int32_t pos : {2, 3}) {
        EXPECT_TRUE(Get_is_changed_tag_dll(cli, pos));
        EXPECT_EQ(static_cast<uint32_t>(Get_status_tag_dll(cli, pos)),
                  ua::status::BadNodeIdInvalid);
    }
    Delete_UA_subscription_dll(cli);
}

TEST(ClientLibArguments, BadArgumentsAreRefused) {
    EXPECT_EQ(create_din_array_tag(-1, 3), -1);
    EXPECT_EQ(create_din_array_tag(100000, 3), -1);
    EXPECT_EQ(add_tag_to_cli_with_numeric_dll(100000, 0, 0, 1, 1, 0, nullptr), -1);
    EXPECT_EQ(Get_status_tag_dll(100000, 0), static_cast<int32_t>(ua::status::Bad));
    EXPECT_FALSE(Get_is_changed_tag_dll(0, -5));
    EXPECT_NE(create_new_client_dll(0, 0, 250, -1, 0, 4, 1, 0, "abcd"), 0);
    EXPECT_NE(create_new_client_dll(0, 0, 250, 0, 0, 4, 1, 0, nullptr), 0);
    EXPECT_EQ(UA_get_bresp_resultssize_dll(nullptr), -1);
    UA_free_breq_dll(nullptr);
}

}  // namespace
