// SPDX-License-Identifier: GPL-2.0-or-later
// The power source the machine is on, from the kernel's power supplies.
#pragma once

#include "policy/speed_file.h"

namespace gma950clock {

enum class PowerSource { kMains, kBattery };

constexpr const char* getPowerSourceName(PowerSource source) {
  return source == PowerSource::kMains ? "mains" : "battery";
}

// Where the kernel lists the power supplies.
inline constexpr const char* kPowerSupplies = "/sys/class/power_supply";

// The source, from the supplies in SUPPLIES as they are now: a mains adapter or a USB charger
// online (1, or 2 for a USB Power Delivery charger, "online, programmable"), or no battery at all
// (a desktop), is mains; battery otherwise. A supply of device scope powers a device of its own,
// never the machine: a wireless mouse's battery (hidpp_battery*, which older kernels give no
// scope), a drawing tablet's charging cable (wacom_ac_*, type Mains). A supply that goes away
// while it is read is read again without it; false, with PROBLEM saying why, where they keep
// changing.
bool readPowerSource(const char* supplies, PowerSource& source, Problem& problem);

}  // namespace gma950clock
