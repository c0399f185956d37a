/*
 * Turns a patch file into the one line of text that tells what it will do, or that it is not
 * valid. The folder reading is tried first and, if it gives a line, settles the matter; otherwise
 * the patch is checked as a single-file patch and its recorded name, size and format are put into
 * words. Each reading opens the file anew in a run of its own, so the two share no state. Names
 * taken from the patch or its path pass through one filter for control characters before they
 * reach the line.
 */
#include "PatchExpectation.h"

#include "core/io.h"
#include "core/output.h"
#include "engine.h"
#include "folders/folders.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <optional>

namespace {

// Works on its own copy and swaps one character for one, so the length stays the same: "a", tab,
// "b" becomes "a_b".
QString visible(QString text) {
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            c = '_';
        }
    }
    return text;
}

// A compact patch's names are length-prefixed and may hold a NUL byte: it is shown too.
QString visible(const std::string &recorded) {
    return visible(QString::fromLocal8Bit(recorded.data(), qsizetype(recorded.size())));
}

// One byte has a string of its own; zero takes the plural. %L1 writes the number in the default
// locale's way, such as 1,200 in English.
QString bytes(qint64 count) {
    return count == 1 ? QCoreApplication::translate("PatchExpectation", "1 byte")
                      : QCoreApplication::translate("PatchExpectation", "%L1 bytes").arg(count);
}

// A folder patch's line: what it does to the tree. Nothing when the patch is no folder patch.
std::optional<QString> describeFolderPatch(const QString &patchPath, const QString &originalPath) {
    varn::run quiet;
    quiet.patchfp = varn::input_open(QFile::encodeName(patchPath).constData());
    // A file that cannot be opened ends here too, and the caller's next reading then reports it as
    // not valid.
    if (!quiet.patchfp || !varn::is_folder_patch(quiet.patchfp)) {
        return std::nullopt;
    }
    auto tr = [](const char *text) {
        return QCoreApplication::translate("PatchExpectation", text);
    };
    varn::set_name(quiet.patchname, QFile::encodeName(QFileInfo(patchPath).fileName()));
    varn::folder_patch patch;
    // From here on the file is known to be a folder patch, so a failed check gives the error line,
    // not nullopt, and no second reading follows.
    if (!varn::check_folder(quiet, &patch).ok()) {
        return tr("“%1” is not a valid patch file.").arg(visible(QFileInfo(patchPath).fileName()));
    }
    const varn::folder_summary &s = patch.summary;
    QLocale locale;
    // Renamed entries count as added: 2 added and 1 renamed read "adds 3".
    QString line =
        tr("Folder patch: changes %1, adds %2, removes %3; every file it reads or "
           "writes is checked against its checksum.")
            .arg(s.changed == 1 ? tr("1 file")
                                : tr("%1 files").arg(locale.toString(qulonglong(s.changed))))
            .arg(locale.toString(qulonglong(s.added + s.renamed)))
            .arg(locale.toString(qulonglong(s.removed)));
    if (!originalPath.isNull() && QFileInfo(originalPath).isFile()) {
        line += ' ' + tr("It applies to a folder: choose the folder it was made from.");
    }
    return line;
}

} // namespace

PatchExpectation readPatchExpectation(const QString &patchPath) {
    PatchExpectation expectation;
    // A run of its own, without sinks or console: the check shows no message, and leaves any
    // run under way as it was.
    varn::run quiet;
    // When opening or the check fails, the result keeps its defaults with `valid` false, so
    // callers must test `valid` before they use the other fields.
    quiet.patchfp = varn::input_open(QFile::encodeName(patchPath).constData());
    if (!quiet.patchfp) {
        return expectation;
    }
    varn::set_name(quiet.patchname, QFile::encodeName(QFileInfo(patchPath).fileName()));
    varn::description recorded;
    if (varn::check(quiet, &recorded).ok()) {
        expectation.valid = true;
        expectation.format = recorded.format == varn::patch_format::compact
                                 ? PatchExpectation::Compact
                                 : PatchExpectation::Plain;
        expectation.originalName = visible(recorded.original_name);
        expectation.originalLength = recorded.original_length;
        if (recorded.format == varn::patch_format::compact) {
            // QByteArray copies the bytes, so the checksum outlives `recorded`, which ends with
            // this function.
            expectation.originalChecksum =
                QByteArray(reinterpret_cast<const char *>(recorded.compact.original_sum),
                           sizeof recorded.compact.original_sum);
        }
    }
    return expectation;
}

QString describePatchExpectation(const QString &patchPath, const QString &originalPath) {
    if (patchPath.isNull()) {
        return QString();
    }
    auto tr = [](const char *text) {
        return QCoreApplication::translate("PatchExpectation", text);
    };
    if (std::optional<QString> folder = describeFolderPatch(patchPath, originalPath)) {
        return *folder;
    }
    PatchExpectation expectation = readPatchExpectation(patchPath);
    if (!expectation.valid) {
        return tr("“%1” is not a valid patch file.").arg(visible(QFileInfo(patchPath).fileName()));
    }
    QString line;
    if (expectation.format == PatchExpectation::Compact) {
        // Both values go into a single arg call, which fills the places in one pass: a recorded
        // name that itself holds "%2" stays as it is.
        line = tr("Compact patch, made from “%1” (%2); the original and the result are checked "
                  "against its checksums.")
                   .arg(expectation.originalName, bytes(qint64(expectation.originalLength)));
    } else if (expectation.originalLength == 0) {
        // Returns before the size comparison below, since 0 here means no recorded length and
        // would differ from nearly every file. A compact patch's 0 is a real length and is
        // compared.
        return tr("Plain patch, made from “%1” (its size is not recorded); it carries no "
                  "checksum, so its result cannot be checked.")
            .arg(expectation.originalName);
    } else {
        line = tr("Plain patch, made from “%1” (%2); it carries no checksum, so its result "
                  "cannot be checked.")
                   .arg(expectation.originalName, bytes(qint64(expectation.originalLength)));
    }
    // Only an existing regular file is compared. With 1000 bytes recorded and 1200 in the chosen
    // file, the line gains "The chosen original has 1,200 bytes."; equal sizes add nothing.
    QFileInfo original(originalPath);
    if (!originalPath.isNull() && original.isFile() &&
        original.size() != static_cast<qint64>(expectation.originalLength)) {
        line += ' ' + tr("The chosen original has %1.").arg(bytes(original.size()));
    }
    return line;
}

QString plainFileName(const char *recorded) {
    return QString::fromLocal8Bit(varn::plain_file_name(recorded).c_str());
}
