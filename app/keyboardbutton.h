#pragma once

#include <QKeyEvent>
#include <QPushButton>

// A button that Return and Enter press like Space, as desktop users expect of the focused
// button of a window that has no default button.
class KeyboardButton : public QPushButton {
    Q_OBJECT
  public:
    using QPushButton::QPushButton;

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        // Held down, the key would repeat the action.
        if (enter && plain) {
            if (!event->isAutoRepeat())
                click();
            return;
        }
        QPushButton::keyPressEvent(event);
    }
};
