#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace halvorine::gnome {

// One logical monitor of Mutter's layout, named by the connector of its (first) monitor.
struct Monitor {
  std::string connector;
  uint32_t displayId = 0;
  // The layout rectangle, in desktop coordinates.
  Rect bounds;
  bool primary = false;
  double scale = 1;
  uint32_t transform = 0;
  // Stream pixels per desktop unit: the scale where the layout is logical (scaled), else 1.
  double streamScale = 1;
};

// Owns the messages and error of one D-Bus method call.
struct BusCall {
  sd_bus_message* message = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};
  BusCall() = default;
  BusCall(const BusCall&) = delete;
  BusCall& operator=(const BusCall&) = delete;
  ~BusCall() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(message);
  }
  bool make(sd_bus* bus, const std::string& destination, const char* path, const char* interface,
            const char* member) {
    return sd_bus_message_new_method_call(bus, &message, destination.c_str(), path, interface,
                                          member) >= 0;
  }
  bool run(sd_bus* bus, uint64_t timeoutMicroseconds) {
    return sd_bus_call(bus, message, timeoutMicroseconds, &error, &reply) >= 0;
  }
};

// The logical monitors from org.gnome.Mutter.DisplayConfig.GetCurrentState; nullopt when Mutter
// does not answer within `timeoutMicroseconds`.
std::optional<std::vector<Monitor>> readMonitors(sd_bus* bus, uint64_t timeoutMicroseconds);

// The primary monitor, else the one at the origin, else the first; nullptr for none.
const Monitor* mainMonitor(const std::vector<Monitor>& monitors);
// The monitor whose rectangle holds the point (right and bottom edges excluded), else nullptr.
const Monitor* monitorAt(const std::vector<Monitor>& monitors, Point p);

}  // namespace halvorine::gnome
