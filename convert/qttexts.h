#pragma once

class QCoreApplication;

// Makes the texts that Qt draws itself (file dialog, message box buttons, context menus,
// dates and sizes, a command line's help and errors) Simplified Chinese like the programs'
// own, whatever the desktop's locale.
void installChineseQtTexts(QCoreApplication& application);
