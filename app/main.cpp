// The desktop app: builds the window, starts the controller, and takes each path on the
// command line as a file opened through the application (the apply tab's patch file).
#include "AppController.h"
#include "DesktopWording.h"
#include "Interface.h"
#include "MainWindow.h"
#include "core/output.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QIcon>

#include <cstdio>

int main(int argc, char **argv) {
    // Started without standard error, a patch being written would take its number and
    // receive the engine's console messages.
    if (!varn::fill_standard_descriptors()) {
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName("VarnPatch");
    QApplication::setApplicationVersion(VARN_VERSION);
    QApplication::setDesktopFileName("varnpatch");
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon::fromTheme("varnpatch", QIcon(":/varnpatch-256.png")));

    DesktopWording wording;
    QApplication::installTranslator(&wording);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QApplication::translate("main", "Makes and applies binary patches (.vrn files)."));
    parser.addHelpOption();
    // As the command line answers it: -V or --version, and the program's name with the version.
    QCommandLineOption version(QStringList{"V", "version"},
                               QApplication::translate("main", "Displays version information."));
    parser.addOption(version);
    parser.addPositionalArgument("patch", QApplication::translate("main", "a patch to apply"),
                                 "[patch]");
    parser.process(application);
    if (parser.isSet(version)) {
        std::printf("varnpatch-gui %s\n", VARN_VERSION);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }

    Interface ui;
    ui.window->show();
    for (const QString &path : parser.positionalArguments()) {
        ui.controller->applicationOpenFile(&application, QFileInfo(path).absoluteFilePath());
    }
    return QApplication::exec();
}
