#include "converter.h"
#include "qttexts.h"
#include "terminal.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    // Before anything opens a file that would take a closed stream's place.
    reopenClosedStandardStreams();
    // The conversion runs on the event loop; no display is needed.
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lirrato-convert"));
    QCoreApplication::setApplicationVersion(QStringLiteral(LIRRATO_VERSION));
    noteTerminalEncoding();
    installChineseQtTexts(application);
    return Converter::run(QCoreApplication::arguments());
}
