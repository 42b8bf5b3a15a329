// Request and response headers shared by every service message.
#pragma once
#include <string>

#include "binary.h"
#include "node_ids.h"

namespace ua {

// Fields are in the order decode_request_header reads them from the wire.
struct RequestHeader {
    NodeId authentication_token;
    DateTime timestamp = 0;
    uint32_t request_handle = 0;
    uint32_t return_diagnostics = 0;
    std::string audit_entry_id;
    uint32_t timeout_hint = 0;
    ExtensionObject additional_header;
};

// The read order must match the wire order; each field's decode depends on the previous one having
// been consumed.
inline RequestHeader decode_request_header(Decoder& d) {
    RequestHeader h;
    h.authentication_token = d.node_id();
    h.timestamp = d.datetime();
    h.request_handle = d.u32();
    h.return_diagnostics = d.u32();
    h.audit_entry_id = d.string();
    h.timeout_hint = d.u32();
    h.additional_header = d.extension_object();
    return h;
}

// Writes the current time, echoes the request handle, and writes no diagnostics, a null string
// table (length -1) and no additional header.
inline void encode_response_header(Encoder& e, uint32_t request_handle, StatusCode result) {
    e.datetime(now_datetime());
    e.u32(request_handle);
    e.status(result);
    e.null_diagnostic_info();
    e.i32(-1);  // string table
    e.null_extension_object();
}

// Starts a response body: type NodeId followed by the response header.
inline void begin_response(Encoder& e, uint32_t type_id, uint32_t request_handle,
                           StatusCode result = status::Good) {
    e.node_id(NodeId(0, type_id));
    encode_response_header(e, request_handle, result);
}

// Writes a complete ServiceFault body whose service result is code; no other fields follow the
// header.
inline std::string encode_service_fault(uint32_t request_handle, StatusCode code) {
    Encoder e;
    begin_response(e, id::ServiceFault, request_handle, code);
    return e.take();
}

}  // namespace ua
