#pragma once

class QCoreApplication;

// Makes the texts that Qt draws itself (file dialog, message box buttons, context menus,
// dates and sizes) Simplified Chinese like the window, whatever the desktop's locale.
void installChineseQtTexts(QCoreApplication& application);
