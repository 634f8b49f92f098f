#include "frmtts.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    frmTTS form;
    form.Form_Load();
    form.show();
    return application.exec();
}
