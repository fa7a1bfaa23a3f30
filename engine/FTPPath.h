// FTPPath.h -- resolution of a command's path argument against the session's current directory.
#pragma once

#include <string>
#include <string_view>

namespace orvanti::engine {

// Joins argument to base and folds "." / ".." by a plain character walk; the
// disk is never consulted. An argument that starts with separator is returned
// unchanged (so ".." inside it survives), and a ".." above the root leaves an
// empty result: confining the path to a home directory is the bridge's job.
std::string CombinePath(std::string_view base, std::string_view argument, char separator);

}  // namespace orvanti::engine
