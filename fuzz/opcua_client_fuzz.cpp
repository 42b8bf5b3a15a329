// Fuzz target for the client side of the stack: the typed response decoders (the first byte
// picks the response type; whatever decodes must encode and decode again) and the secure
// channel receiving symmetric chunks under each policy and mode, so that encrypted chunks
// with wrong lengths, padding or signatures are refused without reading past them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "opcua/stack/crypto.h"
#include "opcua/stack/secure_channel.h"
#include "opcua/stack/service_messages.h"
#include "opcua/stack/tcp_transport.h"

namespace {

// Decodes the bytes as an M. A DecodeError means the input was refused, and the function returns
// quietly. A value that did decode is encoded again and decoded once more.
template <typename M>
void decode_response(std::string_view bytes) {
    M m;
    try {
        m = ua::decode_message<M>(bytes);
    } catch (const ua::DecodeError&) {
        return;
    }
    std::string again = ua::encode_message(m);
    try {
        ua::decode_message<M>(again);
    } catch (const ua::DecodeError&) {
        std::abort();  // what we decoded must encode into something we can read
    }
}

// Creates a scratch directory with mkdtemp and loads or creates a certificate there for the given
// URI, with localhost as its host name. It then deletes the directory, keeping only the in-memory
// certificate, and aborts when none was produced.
std::shared_ptr<ServerCertificate> certificate(const char* uri) {
    char dir[] = "/tmp/ua-client-fuzz-XXXXXX";
    std::string path = ::mkdtemp(dir);
    auto c = load_or_create_server_certificate(path, uri, {"localhost"});
    std::filesystem::remove_all(path);
    if (!c) std::abort();
    return std::make_shared<ServerCertificate>(std::move(*c));
}

// Four client-role channels, one per security policy, set up so that a chunk addressed to channel
// 1, token 1 finds a token already installed.
struct Channels {
    ua::SecureChannel channel[4] = {ua::SecureChannel(ua::SecureChannel::Role::Client),
                                    ua::SecureChannel(ua::SecureChannel::Role::Client),
                                    ua::SecureChannel(ua::SecureChannel::Role::Client),
                                    ua::SecureChannel(ua::SecureChannel::Role::Client)};
    Channels() {
        auto own = certificate("urn:fuzz:client");
        auto server = certificate("urn:fuzz:server");
        const char* policies[] = {ua::kSecurityPolicyNone, ua::kSecurityPolicyBasic256Sha256,
                                  ua::kSecurityPolicyAes128Sha256RsaOaep,
                                  ua::kSecurityPolicyAes256Sha256RsaPss};
        for (int i = 0; i < 4; ++i) {
            auto s = ua::make_channel_security(policies[i], own);
            // Index 0 uses the None policy, so only the encrypting channels get the server's
            // certificate as their remote side.
            if (i) s->set_remote_certificate(server->der);
            s->set_mode(i == 0 ? ua::SecurityMode::None : ua::SecurityMode::SignAndEncrypt);
            channel[i].set_security(std::move(s));
            channel[i].set_id(1);
            // Both nonces are the same run of 'n' bytes, sized to the policy's nonce length, so
            // the token's keys are fixed for every run.
            std::string n(channel[i].security()->nonce_length(), 'n');
            channel[i].install_token(1, 600000, n, n, std::chrono::steady_clock::now());
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input is skipped because there is no first byte to select a case.
    if (size < 1) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Remainders 0 to 9 pick a response decoder, and 10 and 11 fall to the chunk path. For
    // example, a first byte of 35 gives 35 % 12 = 11, the chunk path.
    switch (data[0] % 12) {
        case 0:
            decode_response<ua::OpenSecureChannelResponse>(rest);
            break;
        case 1:
            decode_response<ua::GetEndpointsResponse>(rest);
            break;
        case 2:
            decode_response<ua::CreateSessionResponse>(rest);
            break;
        case 3:
            decode_response<ua::ActivateSessionResponse>(rest);
            break;
        case 4:
            decode_response<ua::ReadResponse>(rest);
            break;
        case 5:
            decode_response<ua::WriteResponse>(rest);
            break;
        case 6:
            decode_response<ua::BrowseResponse>(rest);
            break;
        case 7:
            decode_response<ua::CreateMonitoredItemsResponse>(rest);
            break;
        case 8:
            decode_response<ua::PublishResponse>(rest);
            break;
        case 9:
            decode_response<ua::ServiceFaultMessage>(rest);
            break;
        default: {
            // A symmetric chunk: our header (channel 1, token 1), then the fuzzer's bytes.
            static Channels channels;
            // The quotient picks the channel. With a first byte of 35, 35 / 12 = 2 and 2 % 4 = 2,
            // the Aes128Sha256RsaOaep channel.
            ua::SecureChannel& ch = channels.channel[data[0] / 12 % 4];
            ua::Encoder e;
            // The size counts the 8-byte message header plus the two UInt32 ids, 16 bytes, before
            // the fuzzer's bytes.
            ua::write_header(e, "MSG", 'F', static_cast<uint32_t>(16 + rest.size()));
            e.u32(1);
            e.u32(1);
            e.raw(rest);
            std::string chunk = e.take();
            uint32_t rid = 0;
            std::string_view body;
            try {
                // The request id and body are not checked. A DecodeError counts as a refused
                // chunk.
                ch.receive_symmetric(chunk, rid, body);
            } catch (const ua::DecodeError&) {
            }
            break;
        }
    }
    return 0;
}
