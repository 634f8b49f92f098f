#include "frmtts.h"
#include "messages.h"

#include <QApplication>
#include <new>

namespace {

// Running out of memory in a handler is told to the user, and the program goes on.
class Application : public QApplication {
  public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::bad_alloc&) {
            showFailure(activeWindow(),
                        QStringLiteral(
                            "内存不足，刚才的操作没有完成。请关闭一些程序，或换一个较小的文件。"));
            return false;
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    Application application(argc, argv);
    frmTTS form;
    form.Form_Load();
    form.show();
    return application.exec();
}
