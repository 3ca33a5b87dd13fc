/*
 * Creates a unique root with mkdtemp, on /dev/shm when asked and present, with the home below it,
 * and on destruction restores ORVANTEL_HOME and deletes the root.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>

namespace orvantel_helper::testing {

namespace fs = std::filesystem;

TempHome::TempHome(TempHomeOptions options) {
    fs::path base = options.in_memory && fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                                      : fs::temp_directory_path();
    std::string pattern = (base / "orvantel-test-XXXXXX").string();
    // mkdtemp fills in the X's of pattern in place, so pattern becomes the new directory's path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    home_ = root_ / "home";
    if (options.create) fs::create_directories(home_);
    if (options.set_env) env_.emplace("ORVANTEL_HOME", home_.string());
}

TempHome::~TempHome() {
    env_.reset();
    std::error_code ec;
    // Owner read, write and execute are added back to each entry first, since remove_all cannot
    // enter or empty a directory a test made read-only; errors land in ec so the destructor never
    // throws.
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_symlink(ec)) // a link's target may lie outside; leave it alone
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
}

} // namespace orvantel_helper::testing
