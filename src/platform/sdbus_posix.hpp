// What the POSIX tray's parts share about sd-bus: owners for its objects, the
// bound on every call and the name the helper shows itself under.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace velora::platform::sdbus {

inline constexpr const char* kAppName = "Velora Helper";
inline constexpr std::uint64_t kCallTimeoutUsec = 2'000'000;

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// sd-bus reports errors as negative errno values.
inline std::string errnoText(int negative) { return std::strerror(-negative); }

}  // namespace velora::platform::sdbus
