/*
 * Keeps one process-wide QSettings, opened on first use, behind text-only static functions. Each
 * call goes through store(), so switching to a temporary store redirects later reads, writes and
 * syncs alike.
 */
#include "Preferences.h"

#include <QSettings>
#include <QTemporaryDir>
#include <memory>

namespace platform {

namespace {

struct Store {
    std::unique_ptr<QTemporaryDir> folder; // only for a temporary store
    // Declared after folder so that it is destroyed first: QSettings writes pending values on
    // destruction.
    std::unique_ptr<QSettings> settings;
};

Store &store() {
    static Store current;
    if (!current.settings) {
        current.settings = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                                       "varnpatch", "varnpatch");
    }
    return current;
}

} // namespace

std::optional<QString> Preferences::value(const QString &key) {
    QVariant stored = store().settings->value(key);
    if (!stored.isValid()) {
        return std::nullopt;
    }
    return stored.toString();
}

void Preferences::setValue(const QString &key, const QString &value) {
    store().settings->setValue(key, value);
}

void Preferences::synchronize() {
    store().settings->sync();
}

void Preferences::useTemporaryStore() {
    Store &current = store();
    // Closed before the folder is replaced, as pending values may still have to be flushed into
    // the old folder.
    current.settings.reset();
    current.folder = std::make_unique<QTemporaryDir>();
    current.settings = std::make_unique<QSettings>(current.folder->filePath("preferences.ini"),
                                                   QSettings::IniFormat);
}

QString Preferences::storeFile() {
    return store().settings->fileName();
}

} // namespace platform
