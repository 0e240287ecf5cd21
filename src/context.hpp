// The application context: identity, the two windows, what their pages may
// call, the default window icon and the embedded front end.
#pragma once

#include "shell/context.hpp"

namespace tunewell {

// Built once, on the context thread of `run`.
tw::shell::Context app_context();

// The embedded front end (generated at build time).
std::span<const tw::shell::EmbeddedFile> frontend_files();

}  // namespace tunewell
