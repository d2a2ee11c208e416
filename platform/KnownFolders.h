// The user's known folders on this platform: the home folder, the XDG base
// folders, the folder of the running program and a private temporary folder.
//
// XDG rules: a variable counts only when it holds an absolute path; otherwise
// the folder is the usual one below the home folder. Without a home folder the
// lookups answer "". No path ends with "/". Nothing here is created except by
// MakePrivateTempFolder.
#pragma once

#include <string>

namespace platform {

// $HOME when set and not empty, else the home folder of the user database;
// "" when neither is known.
std::string HomeDir();

// ${XDG_CONFIG_HOME:-~/.config}
std::string XdgConfigHome();
// ${XDG_DATA_HOME:-~/.local/share}
std::string XdgDataHome();
// ${XDG_STATE_HOME:-~/.local/state}
std::string XdgStateHome();
// $XDG_RUNTIME_DIR; "" when unset or not absolute (it has no fallback).
std::string XdgRuntimeDir();
// ${TMPDIR:-/tmp} (TMPDIR only when absolute).
std::string TempRoot();

// The folder that holds the running program file; "" when unknown.
std::string ProgramDir();

// A private folder (mode 0700, owned by the user) for temporary files:
// XdgRuntimeDir()/name when that can be made or already is such a folder of
// ours (its mode is narrowed to 0700), owned = false; otherwise a fresh folder
// TempRoot()/name-XXXXXX made by mkdtemp, owned = true (the caller removes
// it). "" when neither can be had.
std::string MakePrivateTempFolder(const std::string& name, bool& owned);

}  // namespace platform
