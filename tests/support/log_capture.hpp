#pragma once

#include <string>

#include "util/log.hpp"

namespace orvantel_helper::testing {

// Installs the process-wide logger with one filter directive (every target at info by default),
// writing plain text lines, and captures standard error while it lives, for tests whose behaviour
// is a log line. The logger is removed again at the end.
class LogCapture {
public:
    explicit LogCapture(log::Level level = log::Level::Info, std::string target = {});
    ~LogCapture();
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    // Everything written so far; ends the capture.
    std::string finish();

private:
    bool capturing_ = false;
    std::string text_;
};

} // namespace orvantel_helper::testing
