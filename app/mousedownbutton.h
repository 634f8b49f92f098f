#pragma once

#include <QMouseEvent>
#include <QPushButton>

// A button that acts when any mouse button goes down on it, never on a click, so the
// keyboard cannot trigger it.
class MouseDownButton : public QPushButton {
    Q_OBJECT
  public:
    using QPushButton::QPushButton;

  signals:
    void mouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        emit mouseDown(event->button(), event->modifiers(), int(event->position().x()),
                       int(event->position().y()));
        QPushButton::mousePressEvent(event);
    }
};
