#pragma once

#include <filesystem>
#include <string>

namespace trevlo::vhid_service {

// Makes sure `directory` exists and that only its owner, this process's user, can enter it:
// missing parents are created (0755), the directory itself with 0700. An existing directory is
// accepted only if it is a real directory (not a link) owned by this user with no rights for
// group or others; it is never re-permissioned, since it may be shared.
// Returns an empty string on success, otherwise one sentence that says what is wrong.
std::string prepare_socket_directory(const std::filesystem::path& directory);

} // namespace trevlo::vhid_service
