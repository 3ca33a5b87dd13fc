#pragma once

#include <chrono>
#include <functional>

namespace orvantel_helper::testing {

// Polls `condition` every few milliseconds until it holds or the time is up, for a state another
// thread or process brings about; the condition's last value.
bool eventually(std::function<bool()> const& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace orvantel_helper::testing
