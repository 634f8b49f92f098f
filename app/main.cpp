#include "frmtts.h"
#include "messages.h"
#include "qttexts.h"

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// The window reads no arguments; --help and --version answer on the terminal instead of
// opening it, and give the manual page its text.
bool answeredOnTerminal(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("lirrato " LIRRATO_VERSION "\n", stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(
                "Usage: lirrato\n"
                "朗读转换 Lirrato 的窗口：把输入或载入的文字用 espeak-ng 或 flite "
                "的语音朗读出来，\n"
                "或者转换成 WAV 文件和 MP3 文件。\n"
                "\n"
                "窗口里选语音、格式（36 种采样率、位数和声道）、速度（-10 到 10）和输出设备。\n"
                "“预听”在所选设备上朗读文字，再按一次停止；“...”载入文本文件；\n"
                "“转换”先生成 WAV 文件，再由 lame 编码成 MP3 文件，两者放在一起。\n"
                "启动时载入程序目录里的 english.txt；程序目录不可写时，输出建议放在\n"
                "用户的文档文件夹里。“用户必读”打开 readme.txt。\n"
                "同一用户只运行一个窗口。批量转换请用 lirrato-convert(1)。\n"
                "\n"
                "Options:\n"
                "  --help     显示这段说明后退出。\n"
                "  --version  显示版本后退出。\n",
                stdout);
            return true;
        }
    }
    return false;
}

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
    if (answeredOnTerminal(argc, argv))
        return 0;
    Application application(argc, argv);
    installChineseQtTexts(application);
    frmTTS form;
    form.Form_Load();
    form.show();
    return application.exec();
}
