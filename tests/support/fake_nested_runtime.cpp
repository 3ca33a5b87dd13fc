/*
 * Writes a JSON manifest whose baseURL is this peer's loopback address; write_file creates any
 * missing directories.
 */
#include "support/fake_nested_runtime.hpp"

#include <nlohmann/json.hpp>

#include "support/files.hpp"

namespace orvantel_helper::testing {

void FakeNestedRuntime::write_manifest(std::filesystem::path const& path) const {
    write_file(path, nlohmann::json{{"baseURL", base_url()}}.dump());
}

} // namespace orvantel_helper::testing
