#include "settings/auth.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "settings/paths.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"

namespace orvantel_helper::settings {

namespace fs = std::filesystem;

namespace {

Error io_error(std::error_code ec) { return Error{util::os_error_text(ec), {}}; }
Error errno_error(int err) { return Error{util::os_error_text(err), {}}; }

// Any failure reads as no token, and nothing is logged: a stored value that cannot be read is
// simply absent.
std::optional<std::string> read_token_file(fs::path const& path) {
    auto content = util::read_file(path);
    if (!content || !util::is_valid_utf8(*content)) return std::nullopt;
    auto token = util::trim_white_space(*content);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

// Creates "secrets" (mode 0700 when created here, so no other user can even list the token
// names) and any missing parent above it with the default permissions.
Result<void> ensure_secrets_dir() {
    fs::path dir = secrets_dir();
    std::error_code ec;
    if (auto parent = dir.parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return tl::unexpected(io_error(ec));
    }
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have cleared owner bits; the directory must stay usable by its owner.
        if (::chmod(dir.c_str(), 0700) != 0) return tl::unexpected(errno_error(errno));
        return {};
    }
    if (errno != EEXIST) return tl::unexpected(errno_error(errno));
    return {};
}

Result<void> store_token_file(fs::path const& path, std::string const& token) {
    if (auto dir = ensure_secrets_dir(); !dir) return dir;
    return util::replace_file(path, token, util::FileMode::Private);
}

} // namespace

std::optional<std::string> read_token() { return read_token_file(secrets_token()); }

std::optional<std::string> read_ai_gateway_token() { return read_token_file(ai_gateway_token()); }

Result<void> store_token(std::string const& token) {
    return store_token_file(secrets_token(), token);
}

Result<void> store_ai_gateway_token(std::string const& token) {
    return store_token_file(ai_gateway_token(), token);
}

Result<void> delete_ai_gateway_token() {
    if (::unlink(ai_gateway_token().c_str()) == 0 || errno == ENOENT) return {};
    return tl::unexpected(errno_error(errno));
}

} // namespace orvantel_helper::settings
