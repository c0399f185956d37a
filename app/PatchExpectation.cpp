#include "PatchExpectation.h"

#include "Sinks.h"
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

// Keeps the engine's state and reporting as they were around a check of a patch: the check
// uses the engine's stream, names, lengths and trailer buffer, and must show no message.
class QuietCheck {
  public:
    QuietCheck() {
        saved_patchfp = varn::patchfp;
        saved_patchname = take(varn::patchname);
        saved_toname = take(varn::toname);
        saved_patchlen = varn::patchlen;
        saved_ofilelen = varn::ofilelen;
        std::memcpy(saved_tbuf, varn::tbuf, sizeof saved_tbuf);
        varn::install_sinks({});
        // Close-on-exec: not passed on to the programs the app starts (the file manager).
        static FILE *nowhere = std::fopen("/dev/null", "we");
        varn::set_console(nowhere);
    }
    ~QuietCheck() {
        varn::set_console(nullptr);
        gui::installSinks();
        varn::patchfp = saved_patchfp;
        std::free(varn::patchname);
        varn::patchname = saved_patchname;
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
    if (varn::test_patch()) {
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
    if (expectation.originalLength == 0) {
        return tr("This patch was made from “%1”; it records no size for it.")
            .arg(expectation.originalName);
    }
    QString line = tr("This patch was made from “%1”, %2.")
                       .arg(expectation.originalName, bytes(expectation.originalLength));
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
