#pragma once

#include <functional>
#include <string>

namespace app {

// Whether the machine has a usable network now: an interface that is up
// and running, is not the loopback, and carries an address.
bool system_network_path_satisfied();

// Fixed-point text of a number, as the model's log lines print seconds.
std::string fixed_text(double value, int precision);

}  // namespace app
