// The per-user run-time folder of tessera, which holds its single-instance
// lock and its pid file: $XDG_RUNTIME_DIR/tessera, else
// ${XDG_STATE_HOME:-~/.local/state}/Quillon GmbH/Velmora.
#pragma once

#include <string>

inline constexpr const char* SINGLE_INSTANCE_LOCK_NAME = ".securitylayer.lock";

// The folder's path (not created).
std::string RuntimeStateDir();
// Creates the folder (and missing parents) with mode 0700 and returns its
// path; empty when it cannot be created or is not a folder owned by the user.
std::string EnsureRuntimeStateDir();
