#include "commondialog.h"

#include "failure.h"

#include <QFileDialog>

void CommonDialog::ShowOpen() {
    const QStringList parts = Filter.split(QLatin1Char('|'));
    QStringList nameFilters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        nameFilters << QStringLiteral("%1 (%2)").arg(parts.at(i), parts.at(i + 1));
    QFileDialog dialog(m_owner);
    dialog.setObjectName(QStringLiteral("cdgMore"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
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
