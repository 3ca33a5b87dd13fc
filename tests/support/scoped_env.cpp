/*
 * Records each variable's value before its first change in saved_, and when the object dies puts
 * every recorded value back, or unsets the variable if it had none.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>

namespace orvantel_helper::testing {

ScopedEnv::ScopedEnv(std::string const& name, std::optional<std::string> const& value) {
    set(name, value);
}

ScopedEnv::~ScopedEnv() {
    for (auto const& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

void ScopedEnv::set(std::string const& name, std::optional<std::string> const& value) {
    // Only the first set of a name records, so after set("X", "a") then set("X", "b") the
    // destructor restores the value X had before "a", not "a".
    if (!saved_.contains(name)) {
        char const* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

} // namespace orvantel_helper::testing
