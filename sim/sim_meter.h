#pragma once
// Protocol side of the meter simulator. Each meter kind ("Mercury_200", "Milur_307") implements
// SimMeter and registers a factory under its kind name. The simulator core owns the line (a
// pseudo-terminal or a TCP port), collects request frames (closed by a CRC-16/MODBUS), offers each
// frame to its meters in configuration order, and applies the per-meter misbehaviour (no reply,
// wrong CRC, echo, split reply, delay, garbage, dropped connection) to the reply a meter gives.
//
// Linking: a kind's responder lives beside its driver in an OBJECT library whose source registers
// the kind from a static initialiser, e.g.
//     static const bool registered = velmord::sim::register_sim_meter_kind("Mercury_200", make);
// The meter_sim program links every such library that exists (targets mercury200_sim,
// milur307_sim), so the objects and their initialisers are always part of the program.
#include <rapidjson/document.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmord::sim {

class SimMeter {
  public:
    virtual ~SimMeter() = default;
    // True when the frame (a complete request, CRC included and already checked by the core) is
    // addressed to this meter.
    virtual bool accepts(const std::string& request) const = 0;
    // The reply frame (CRC included), or nothing when a real meter would stay silent.
    virtual std::optional<std::string> reply(const std::string& request,
                                             std::chrono::system_clock::time_point now) = 0;
    // The command byte of a request this meter accepts (for misbehaviour limited to one command).
    virtual int command_of(const std::string& request) const = 0;
};

// Builds a meter from its JSON object of the simulator configuration (the whole object, so a kind
// reads its own keys: "address", "values", ...). May throw std::exception on bad configuration.
using SimMeterFactory = std::function<std::unique_ptr<SimMeter>(const rapidjson::Value& meter)>;

// Registers a kind; returns true (handy for static initialisers). A second registration of the
// same name replaces the first.
bool register_sim_meter_kind(const std::string& kind, SimMeterFactory factory);
// A meter of a registered kind, or nullptr when the kind is unknown.
std::unique_ptr<SimMeter> make_sim_meter(const std::string& kind, const rapidjson::Value& meter);
std::vector<std::string> sim_meter_kinds();

// CRC-16/MODBUS helpers for responders: the two check bytes (low byte first) of a frame body, and
// the body with its check bytes appended.
std::string sim_crc16(const std::string& body);
std::string sim_with_crc(const std::string& body);

}  // namespace velmord::sim
