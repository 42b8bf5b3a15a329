#pragma once
// Prometheus text exposition (format 0.0.4) of the service's figures. Each subsystem registers
// one writer that appends whole metric families; GET /metrics concatenates them.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velmord {

class MetricsText {
  public:
    using Label = std::pair<std::string_view, std::string_view>;

    // "# HELP" and "# TYPE" lines; type is "counter" or "gauge".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, double value);
    void sample(std::string_view name, std::initializer_list<Label> labels, double value);
    void sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
    void sample(std::string_view name, uint64_t value);

    std::string& text() { return out_; }

  private:
    void labels(std::initializer_list<Label> labels);
    void value(double v);
    std::string out_;
};

// Label values are UTF-8 with backslash, double quote and line feed escaped.
void append_label_value(std::string& out, std::string_view value);

using MetricsWriter = void (*)(MetricsText&);
// Registers (or replaces, by key) a writer; writers run in registration order.
void add_metrics_writer(const char* key, MetricsWriter writer);
// Every registered writer's families.
void write_metrics(MetricsText& out);

// Per-device exchange figures: one record per position of the "devices" array, sized by the
// registry before any thread starts. Drivers count their request/reply exchanges here.
void prepare_device_stats(size_t devices);
void count_device_exchange(int32_t dev_pos, bool ok);
struct DeviceStatsView {
    uint64_t exchanges = 0;
    uint64_t failed = 0;
    int32_t link = -1;       // 1 up, 0 down, -1 no exchange yet
    double last_good_s = 0;  // wall-clock seconds of the last good exchange, 0 when none
};
DeviceStatsView device_stats(size_t dev_pos);

}  // namespace velmord
