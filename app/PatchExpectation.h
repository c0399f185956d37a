// What a patch says of the original it rebuilds from, shown on the apply tab before the
// person is asked where to save: the patch's format, the recorded original's name and size,
// whether the result will be checked, and the size of the chosen original when it differs.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

struct PatchExpectation {
    enum Format { Plain, Compact };

    bool valid = false;
    Format format = Plain;
    QString originalName; // as recorded, control characters shown as '_'
    // A plain patch records a 32-bit length, 0 when it records none; a compact patch always
    // records a 64-bit one.
    std::uint64_t originalLength = 0;
    // A compact patch's checksum of the original (XXH3-128, 16 bytes); empty for a plain
    // patch, which records none.
    QByteArray originalChecksum;

    // Whether applying checks the rebuilt file: only a compact patch records its checksum.
    bool checksResult() const { return format == Compact; }
};

// Reads the patch at `patchPath` with the engine's own check of its format, reporting
// nothing and leaving the engine's state as it was. Must not run while the engine runs.
PatchExpectation readPatchExpectation(const QString &patchPath);

// The line to show: empty without a patch.
QString describePatchExpectation(const QString &patchPath, const QString &originalPath);

// A name read from a patch, made fit to propose as a file name: its last path component,
// control characters shown as '_'; "." and ".." give an empty name.
QString plainFileName(const char *recorded);
