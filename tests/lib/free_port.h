#pragma once
// Free loopback TCP ports for the servers that tests and benchmarks start, by the rule of
// free_port.js beside this file: below the kernel's ephemeral range (bind(0) would hand out a
// port from the range every client socket takes its local port from, so a client of a test
// running beside could take it before the server binds it), tried by binding it, and reserved
// in a folder that all tests running at the same time share.
#include <cstdint>

namespace velmord::testing {

// A port no other test of this machine holds; the reservation ends with the process. Throws
// std::runtime_error when none is found.
uint16_t free_port();

}  // namespace velmord::testing
