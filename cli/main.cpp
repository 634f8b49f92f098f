#include "converter.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    // The conversion runs on the event loop; no display is needed.
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lirrato-convert"));
    QCoreApplication::setApplicationVersion(QStringLiteral(LIRRATO_VERSION));
    return Converter::run(QCoreApplication::arguments());
}
