// The tool's commands, one file each (stat.cc, get.cc, dump.cc, verify.cc,
// diff.cc), and the opening of a snapshot they share (open_snapshot.cc).
// main.cc has checked the number of operands before a command runs. Each
// returns the exit status and writes only through out; one that stops
// because standard output failed returns, and main decides the status.
#pragma once

#include <optional>
#include <string>

#include "cmd/vessand-snap/args.h"
#include "cmd/vessand-snap/output.h"
#include "vessand/vessand.hpp"

namespace vessand::snap {

int Stat(const Args& args, Output& out);
int Get(const Args& args, Output& out);
int Dump(const Args& args, Output& out);
int Verify(const Args& args, Output& out);
int Diff(const Args& args, Output& out);

// Opens the snapshot at path. On failure writes "vessand-snap: " and the
// library's message to standard error, with "path: " before the message
// when namePath is set and the message does not hold the path already
// (where a command opens two files), and gives nothing.
// flags: 0, or VESSAND_OPEN_SCAN for the commands that walk the whole file
// (no key index: little memory whatever the file's size).
std::optional<Snapshot> OpenSnapshot(const std::string& path, Output& out, unsigned flags,
                                     bool namePath = false);

}  // namespace vessand::snap
