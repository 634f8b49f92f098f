#include "commondialog.h"

#include "failure.h"

#include <QFileDialog>

namespace {

// "*.*" means every file in a filter list, also one without a dot in its name, which
// Qt's pattern of the same spelling leaves out.
QString qtPatterns(const QString& patterns) {
    QStringList qt = patterns.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString& pattern : qt)
        if (pattern.trimmed() == QLatin1String("*.*"))
            pattern = QStringLiteral("*");
    return qt.join(QLatin1Char(' '));
}

} // namespace

QStringList CommonDialog::nameFilters() const {
    const QStringList parts = Filter.split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        filters << QStringLiteral("%1 (%2)").arg(parts.at(i), qtPatterns(parts.at(i + 1)));
    return filters;
}

void CommonDialog::ShowOpen() {
    const QStringList nameFilters = this->nameFilters();
    QFileDialog dialog(m_owner);
    dialog.setObjectName(QStringLiteral("cdgMore"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // The descriptions name their patterns already.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    if (!nameFilters.isEmpty()) {
        dialog.setNameFilters(nameFilters);
        dialog.selectNameFilter(nameFilters.first());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        if (CancelError)
            throw Failure(QStringLiteral("已取消选择文件"));
        return;
    }
    FileName = dialog.selectedFiles().first();
}
