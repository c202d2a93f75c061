#include "kde/kde_layouts.h"

#include <systemd/sd-bus.h>

namespace halvorine::kde {

ActiveLayout::~ActiveLayout() {
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

std::optional<uint32_t> ActiveLayout::index() {
  if (bus_ != nullptr && sd_bus_is_open(bus_) <= 0) {
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
  if (bus_ == nullptr && sd_bus_open_user(&bus_) < 0) {
    bus_ = nullptr;
    return std::nullopt;
  }
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  // A bounded wait: the answer decides only which layout a text is looked up in.
  sd_bus_message* call = nullptr;
  std::optional<uint32_t> layout;
  if (sd_bus_message_new_method_call(bus_, &call, "org.kde.keyboard", "/Layouts",
                                     "org.kde.KeyboardLayouts", "getLayout") >= 0 &&
      sd_bus_call(bus_, call, 1'000'000, &error, &reply) >= 0) {
    uint32_t value = 0;
    if (sd_bus_message_read(reply, "u", &value) >= 0) layout = value;
  }
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return layout;
}

}  // namespace halvorine::kde
