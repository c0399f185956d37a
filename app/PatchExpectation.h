// What a patch says of the original it rebuilds from, shown on the apply tab before the
// person is asked where to save: the recorded original's name and size, and the size of the
// chosen original when it differs.
#pragma once

#include <QString>
#include <cstdint>

struct PatchExpectation {
    bool valid = false;
    QString originalName;             // as recorded, control characters shown as '_'
    std::uint32_t originalLength = 0; // 0 when the patch records none
};

// Reads the trailer of the patch at `patchPath` with the engine's own check, reporting
// nothing and leaving the engine's state as it was. Must not run while the engine runs.
PatchExpectation readPatchExpectation(const QString &patchPath);

// The line to show: empty without a patch.
QString describePatchExpectation(const QString &patchPath, const QString &originalPath);

// A name read from a patch, made fit to propose as a file name: its last path component,
// control characters shown as '_'; "." and ".." give an empty name.
QString plainFileName(const char *recorded);
