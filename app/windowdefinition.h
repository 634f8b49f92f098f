#pragma once

// The main window as data: every control, in the order it is created.
enum class ControlKind {
    Frame,
    Label,
    DropDownList,
    Slider,
    LockedTextBox,
    TextBox,
    MultiLineTextBox,
    Button,
    MouseDownButton
};

struct ControlDefinition {
    const char* name;
    ControlKind kind;
    const char* container;        // nullptr: the window itself
    const char* text;             // caption or initial text; nullptr when it has none
    int left, top, width, height; // twips, from the container's outer top-left corner
    int tabIndex;
};

struct WindowDefinition {
    const char* caption;
    int clientWidth, clientHeight; // twips
    const char* rateToolTip;
};

extern const WindowDefinition MainWindowDefinition;
extern const ControlDefinition MainWindowControls[];
extern const int MainWindowControlCount;

constexpr int TwipsPerInch = 1440;
