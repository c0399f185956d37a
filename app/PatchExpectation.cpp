#include "PatchExpectation.h"

#include "Sinks.h"
#include "compact/compact.h"
#include "core/io.h"
#include "core/output.h"
#include "core/report.h"
#include "core/state.h"
#include "plain/patch.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <cstdlib>
#include <cstring>

namespace {

QString visible(QString text) {
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            c = '_';
        }
    }
    return text;
}

QString visible(const char *recorded) {
    return visible(QString::fromLocal8Bit(recorded ? recorded : ""));
}

// A compact patch's names are length-prefixed and may hold a NUL byte: it is shown too.
QString visible(const std::string &recorded) {
    return visible(QString::fromLocal8Bit(recorded.data(), qsizetype(recorded.size())));
}

// Keeps the engine's state and reporting as they were around a check of a patch: the check
// uses the engine's stream, names, lengths, trailer buffer and what a compact check records,
// and must show no message.
class QuietCheck {
  public:
    QuietCheck() {
        saved_patchfp = varn::patchfp;
        saved_patchname = take(varn::patchname);
        saved_toname = take(varn::toname);
        saved_patchlen = varn::patchlen;
        saved_ofilelen = varn::ofilelen;
        std::memcpy(saved_tbuf, varn::tbuf, sizeof saved_tbuf);
        saved_compact = varn::compact_checked();
        varn::install_sinks({});
        // Close-on-exec: not passed on to the programs the app starts (the file manager).
        static FILE *nowhere = std::fopen("/dev/null", "we");
        varn::set_console(nowhere);
    }
    ~QuietCheck() {
        varn::patchfp = saved_patchfp;
        std::free(varn::patchname);
        varn::patchname = saved_patchname;
        varn::set_compact_checked(saved_compact);
        varn::set_console(nullptr);
        gui::installSinks();
        std::free(varn::toname);
        varn::toname = saved_toname;
        varn::patchlen = saved_patchlen;
        varn::ofilelen = saved_ofilelen;
        std::memcpy(varn::tbuf, saved_tbuf, sizeof saved_tbuf);
    }
    QuietCheck(const QuietCheck &) = delete;
    QuietCheck &operator=(const QuietCheck &) = delete;

  private:
    static char *take(char *&name) {
        char *taken = name;
        name = nullptr;
        return taken;
    }
    FILE *saved_patchfp;
    char *saved_patchname;
    char *saved_toname;
    std::uint32_t saved_patchlen;
    std::uint32_t saved_ofilelen;
    char saved_tbuf[varn::tbuf_size];
    varn::compact_summary saved_compact;
};

QString bytes(qint64 count) {
    return count == 1 ? QCoreApplication::translate("PatchExpectation", "1 byte")
                      : QCoreApplication::translate("PatchExpectation", "%L1 bytes").arg(count);
}

} // namespace

PatchExpectation readPatchExpectation(const QString &patchPath) {
    PatchExpectation expectation;
    QuietCheck quiet;
    FILE *patch = varn::input_open(QFile::encodeName(patchPath).constData());
    if (!patch) {
        return expectation;
    }
    varn::patchfp = patch;
    varn::set_name(varn::patchname, QFile::encodeName(QFileInfo(patchPath).fileName()));
    if (varn::is_compact_patch(patch)) {
        if (varn::compact_test_patch()) {
            const varn::compact_summary &recorded = varn::compact_checked();
            expectation.valid = true;
            expectation.format = PatchExpectation::Compact;
            expectation.originalName = visible(recorded.original_name);
            expectation.originalLength = recorded.original_length;
            expectation.originalChecksum =
                QByteArray(reinterpret_cast<const char *>(recorded.original_sum),
                           sizeof recorded.original_sum);
        }
    } else if (varn::test_patch()) {
        expectation.valid = true;
        expectation.originalName = visible(varn::recorded_original_name());
        expectation.originalLength = varn::ofilelen;
    }
    std::fclose(patch);
    varn::set_name(varn::patchname, nullptr);
    varn::set_name(varn::toname, nullptr);
    return expectation;
}

QString describePatchExpectation(const QString &patchPath, const QString &originalPath) {
    if (patchPath.isNull()) {
        return QString();
    }
    PatchExpectation expectation = readPatchExpectation(patchPath);
    auto tr = [](const char *text) {
        return QCoreApplication::translate("PatchExpectation", text);
    };
    if (!expectation.valid) {
        return tr("“%1” is not a valid patch file.").arg(visible(QFileInfo(patchPath).fileName()));
    }
    QString line;
    if (expectation.format == PatchExpectation::Compact) {
        line = tr("Compact patch, made from “%1” (%2); the original and the result are checked "
                  "against its checksums.")
                   .arg(expectation.originalName, bytes(qint64(expectation.originalLength)));
    } else if (expectation.originalLength == 0) {
        return tr("Plain patch, made from “%1” (its size is not recorded); it carries no "
                  "checksum, so its result cannot be checked.")
            .arg(expectation.originalName);
    } else {
        line = tr("Plain patch, made from “%1” (%2); it carries no checksum, so its result "
                  "cannot be checked.")
                   .arg(expectation.originalName, bytes(qint64(expectation.originalLength)));
    }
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
