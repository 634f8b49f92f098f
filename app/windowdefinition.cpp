/*
 * Fills in the main window's data declared in the header: the window's caption, client size in
 * twips and rate tooltip, and the table of its controls in creation order. Each control names its
 * container by the name of an earlier row, or nullptr for the window itself, so anything that
 * walks the table up to MainWindowControlCount meets every frame before its children.
 */
#include "windowdefinition.h"

using K = ControlKind;

const WindowDefinition MainWindowDefinition = {"Lirrato V1.2", 6045, 7170,
                                               "Changes voice playback rate"};

// Child positions are relative to the frame named in the third field, not the window. The tab
// indexes of the 19 rows cover 0 to 18 with no repeats.
const ControlDefinition MainWindowControls[] = {
    {"CmdHelp", K::Button, nullptr, "用户必读", 1200, 6750, 1020, 330, 18},
    {"Frame2", K::Frame, nullptr, "语音设置", 60, 90, 5895, 1755, 9},
    {"VoiceCB", K::DropDownList, "Frame2", nullptr, 1050, 240, 4740, 300, 12},
    {"FormatCB", K::DropDownList, "Frame2", nullptr, 1050, 600, 4740, 300, 11},
    {"AudioOutputCB", K::DropDownList, "Frame2", nullptr, 1050, 1350, 4740, 300, 10},
    {"RateSldr", K::Slider, "Frame2", nullptr, 1050, 990, 4740, 315, 13},
    {"Label2", K::Label, "Frame2", "语音", 180, 300, 495, 255, 17},
    {"Label3", K::Label, "Frame2", "格式", 180, 660, 735, 255, 16},
    {"Label4", K::Label, "Frame2", "速度", 180, 1020, 735, 255, 15},
    {"Label6", K::Label, "Frame2", "输出", 180, 1410, 735, 255, 14},
    {"fraText", K::Frame, nullptr, nullptr, 60, 1920, 5865, 4725, 2},
    {"txtIn", K::LockedTextBox, "fraText", nullptr, 1080, 300, 4275, 300, 6},
    {"cmdSelect", K::Button, "fraText", "...", 5430, 300, 315, 285, 5},
    {"txtOut", K::TextBox, "fraText", nullptr, 1020, 4350, 4695, 300, 4},
    {"txtWord", K::MultiLineTextBox, "fraText", "Enter text you wish spoken here.", 150, 690, 5565,
     3615, 3},
    {"Label1", K::Label, "fraText", "源文本", 180, 330, 885, 255, 8},
    {"Label5", K::Label, "fraText", "输出MP3", 150, 4410, 915, 255, 7},
    {"cmdConvert", K::Button, nullptr, "转换", 5220, 6750, 660, 330, 1},
    {"cmdRead", K::MouseDownButton, nullptr, "预听", 4440, 6750, 660, 330, 0},
};

// Derived from the array's size, so adding or removing a row keeps the count right without further
// edits; here it is 19.
const int MainWindowControlCount = int(sizeof(MainWindowControls) / sizeof(MainWindowControls[0]));
