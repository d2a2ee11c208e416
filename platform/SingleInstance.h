// The per-user folders of tessera that hold its single-instance locks and its
// pid file: the state folder ${XDG_STATE_HOME:-~/.local/state}/Quillon
// GmbH/Velmora, which every start of the user finds whatever its session
// (the home comes from the user database when HOME is unset), and the
// run-time folder $XDG_RUNTIME_DIR/tessera of the session, which is the
// state folder when XDG_RUNTIME_DIR is unset.
#pragma once

#include <string>

inline constexpr const char* SINGLE_INSTANCE_LOCK_NAME = ".securitylayer.lock";

// The folders' paths (not created); empty when no home is known.
std::string UserStateDir();
std::string RuntimeStateDir();
// Create the folder (and missing parents) with mode 0700 and return its
// path; empty when it cannot be created or is not a folder owned by the user.
std::string EnsureUserStateDir();
std::string EnsureRuntimeStateDir();
