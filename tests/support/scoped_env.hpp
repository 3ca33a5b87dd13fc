#pragma once

#include <map>
#include <optional>
#include <string>

namespace orvantel_helper::testing {

// Sets (or, with nullopt, unsets) environment variables for a scope and gives each its earlier
// value back when destroyed. Not thread-safe: the environment is process-wide, so tests change it
// only while no other thread of theirs reads it.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::string const& name, std::optional<std::string> const& value);
    ~ScopedEnv();
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

    // Changes one more variable; the value it had before the first change comes back at the end.
    void set(std::string const& name, std::optional<std::string> const& value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace orvantel_helper::testing
