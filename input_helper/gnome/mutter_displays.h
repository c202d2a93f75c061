#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The display identifier of a connector: 32-bit FNV-1a of its name, as for wlroots outputs.
uint32_t displayIdForConnector(std::string_view connector);

// The logical monitors from org.gnome.Mutter.DisplayConfig.GetCurrentState; nullopt when Mutter
// does not answer within `timeoutMicroseconds`.
std::optional<std::vector<Monitor>> readMonitors(sd_bus* bus, uint64_t timeoutMicroseconds);

// The primary monitor, else the one at the origin, else the first; nullptr for none.
const Monitor* mainMonitor(const std::vector<Monitor>& monitors);
// The monitor whose rectangle holds the point (right and bottom edges excluded), else nullptr.
const Monitor* monitorAt(const std::vector<Monitor>& monitors, Point p);

}  // namespace halvorine::gnome
