#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace orvantel_helper {

// A failure carried as a value: the outermost description and the chain of causes beneath it.
struct Error {
    std::string message;
    std::vector<std::string> causes;
};

template <class T, class E = Error> using Result = tl::expected<T, E>;

} // namespace orvantel_helper
