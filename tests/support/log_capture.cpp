/*
 * Installs a single-directive logger for the test and captures standard error through googletest.
 * finish, which the destructor also calls, collects the text once and removes the logger, then
 * keeps returning that same text.
 */
#include "support/log_capture.hpp"

#include <gtest/gtest.h>


namespace orvantel_helper::testing {

LogCapture::LogCapture(log::Level level, std::string target) {
    log::uninstall_for_test();
    log::install(log::Config{{{std::move(target), level}}, false, false});
    ::testing::internal::CaptureStderr();
    capturing_ = true;
}

LogCapture::~LogCapture() { finish(); }

std::string LogCapture::finish() {
    if (capturing_) {
        capturing_ = false;
        text_ = ::testing::internal::GetCapturedStderr();
        log::uninstall_for_test();
    }
    return text_;
}

} // namespace orvantel_helper::testing
