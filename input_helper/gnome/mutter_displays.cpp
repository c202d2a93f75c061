#include "gnome/mutter_displays.h"

#include <map>
#include <string_view>
#include <utility>

#include "linux_desktop/evdev_keys.h"

namespace halvorine::gnome {

namespace {

// The "current" mode size of each connector.
using ModeSizes = std::map<std::string, std::pair<int32_t, int32_t>>;

// Reads a{sv} and reports whether it held the boolean key `key` set to true.
bool readFlagFromProperties(sd_bus_message* m, const char* key, int* out, const char* type) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) return false;
    if (std::string_view(name) == key && sd_bus_message_enter_container(m, 'v', type) > 0) {
      if (type[0] == 'b') {
        int value = 0;
        if (sd_bus_message_read(m, "b", &value) < 0) return false;
        *out = value;
      } else {
        uint32_t value = 0;
        if (sd_bus_message_read(m, "u", &value) < 0) return false;
        *out = static_cast<int>(value);
      }
      sd_bus_message_exit_container(m);
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return false;
    }
    sd_bus_message_exit_container(m);
  }
  return sd_bus_message_exit_container(m) >= 0;
}

bool readPhysicalMonitors(sd_bus_message* m, ModeSizes& sizes) {
  if (sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})") < 0) return false;
  while (sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}") > 0) {
    const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
    if (sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serial) < 0) return false;
    const std::string name = connector;
    if (sd_bus_message_enter_container(m, 'a', "(siiddada{sv})") < 0) return false;
    while (sd_bus_message_enter_container(m, 'r', "siiddada{sv}") > 0) {
      const char* id = nullptr;
      int32_t width = 0, height = 0;
      double refresh = 0, preferredScale = 0;
      if (sd_bus_message_read(m, "siidd", &id, &width, &height, &refresh, &preferredScale) < 0 ||
          sd_bus_message_skip(m, "ad") < 0) {
        return false;
      }
      int current = 0;
      if (!readFlagFromProperties(m, "is-current", &current, "b")) return false;
      if (current != 0) sizes[name] = {width, height};
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    if (sd_bus_message_skip(m, "a{sv}") < 0) return false;
    sd_bus_message_exit_container(m);
  }
  return sd_bus_message_exit_container(m) >= 0;
}

struct LogicalMonitor {
  int32_t x = 0, y = 0;
  double scale = 1;
  uint32_t transform = 0;
  bool primary = false;
  std::vector<std::string> connectors;
};

bool readLogicalMonitors(sd_bus_message* m, std::vector<LogicalMonitor>& out) {
  if (sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})") < 0) return false;
  while (sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}") > 0) {
    LogicalMonitor logical;
    int primary = 0;
    if (sd_bus_message_read(m, "iidub", &logical.x, &logical.y, &logical.scale, &logical.transform,
                            &primary) < 0) {
      return false;
    }
    logical.primary = primary != 0;
    if (sd_bus_message_enter_container(m, 'a', "(ssss)") < 0) return false;
    const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
    while (sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serial) > 0) {
      logical.connectors.emplace_back(connector);
    }
    sd_bus_message_exit_container(m);
    if (sd_bus_message_skip(m, "a{sv}") < 0) return false;
    sd_bus_message_exit_container(m);
    out.push_back(std::move(logical));
  }
  return sd_bus_message_exit_container(m) >= 0;
}

}  // namespace

std::optional<std::vector<Monitor>> readMonitors(sd_bus* bus, uint64_t timeoutMicroseconds) {
  if (bus == nullptr) return std::nullopt;
  BusCall call;
  std::optional<std::vector<Monitor>> result;
  ModeSizes sizes;
  std::vector<LogicalMonitor> logical;
  uint32_t serial = 0;
  int layoutMode = 1;
  if (call.make(bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                "org.gnome.Mutter.DisplayConfig", "GetCurrentState") &&
      call.run(bus, timeoutMicroseconds) && sd_bus_message_read(call.reply, "u", &serial) >= 0 &&
      readPhysicalMonitors(call.reply, sizes) && readLogicalMonitors(call.reply, logical) &&
      readFlagFromProperties(call.reply, "layout-mode", &layoutMode, "u")) {
    std::vector<Monitor> monitors;
    for (const LogicalMonitor& l : logical) {
      if (l.connectors.empty()) continue;
      const auto size = sizes.find(l.connectors.front());
      if (size == sizes.end()) continue;
      double width = size->second.first, height = size->second.second;
      // Odd transforms turn the monitor by 90 or 270 degrees.
      if ((l.transform & 1) != 0) std::swap(width, height);
      // In the logical layout mode a monitor covers its pixels divided by its scale.
      if (layoutMode != 2 && l.scale > 0) {
        width /= l.scale;
        height /= l.scale;
      }
      Monitor monitor;
      monitor.connector = l.connectors.front();
      monitor.displayId = linux_desktop::displayIdForName(monitor.connector);
      monitor.bounds = Rect{double(l.x), double(l.y), width, height};
      monitor.primary = l.primary;
      monitor.scale = l.scale;
      monitor.transform = l.transform;
      monitor.streamScale = layoutMode != 2 && l.scale > 0 ? l.scale : 1;
      monitors.push_back(std::move(monitor));
    }
    result = std::move(monitors);
  }
  return result;
}

const Monitor* mainMonitor(const std::vector<Monitor>& monitors) {
  for (const Monitor& m : monitors) {
    if (m.primary) return &m;
  }
  for (const Monitor& m : monitors) {
    if (m.bounds.x == 0 && m.bounds.y == 0) return &m;
  }
  return monitors.empty() ? nullptr : &monitors.front();
}

const Monitor* monitorAt(const std::vector<Monitor>& monitors, Point p) {
  for (const Monitor& m : monitors) {
    if (p.x >= m.bounds.x && p.y >= m.bounds.y && p.x < m.bounds.x + m.bounds.width &&
        p.y < m.bounds.y + m.bounds.height) {
      return &m;
    }
  }
  return nullptr;
}

}  // namespace halvorine::gnome
