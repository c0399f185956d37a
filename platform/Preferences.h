// The user's preferences: text values under keys, in the application's own store.
#pragma once

#include <QString>
#include <optional>

namespace platform {

class Preferences {
  public:
    // The stored value, or nothing when the key is absent.
    static std::optional<QString> value(const QString &key);
    // Stores one value; it is written out by synchronize (or when the store goes).
    static void setValue(const QString &key, const QString &value);
    // Writes the stored values out. Failures are ignored.
    static void synchronize();

    // Test hook: from now on an empty store in a new temporary folder is used, so that each
    // test starts fresh and leaves the user's preferences alone.
    static void useTemporaryStore();
    // The file the store is kept in.
    static QString storeFile();
};

} // namespace platform
