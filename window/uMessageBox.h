#pragma once
// The program's own modal message box: an icon for the kind of message, a caption, the text and
// a row of buttons created for each call. Errors of the update run and of the firmware
// discovery are shown through it.

#include <QDialog>
#include <QPixmap>

#include <array>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace brivan {

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn { mbYes, mbNo, mbOK, mbClose, mbIgnore, mbAbort };

// A set of buttons, bit n for the button of ordinal n.
struct TMsgBut {
    constexpr TMsgBut(std::initializer_list<TMsgDlgBtn> buttons) {
        for (auto b : buttons)
            bits |= 1u << b;
    }
    constexpr bool contains(TMsgDlgBtn b) const { return (bits >> b) & 1u; }
    unsigned bits = 0;
};

// The window system's standard dialog results the buttons return.
enum MsgResult { mrOk = 1, mrCancel = 2, mrAbort = 3, mrIgnore = 5, mrYes = 6, mrNo = 7 };

class TMsgBox final : public QDialog {
public:
    // The frame a slim-captioned tool window has around its client area. The layout rules work
    // on the outer size; the client area is that minus the frame the window manager draws, this
    // one where none is known (no window manager, no window shown yet).
    static constexpr int kFrameWidth = 6;
    static constexpr int kFrameHeight = 25;

    // centreOver: the main window the box is centred over (may be null: the screen's centre).
    explicit TMsgBox(QWidget* centreOver = nullptr);

    // Shows MsgText modally and returns the pressed button's result. An empty CaptionTitle gives
    // the kind's default caption. Buttons appear in the order CLOSE, YES, NO, OK, IGNORE, ABORT;
    // the first one has the focus. MsgBeep sounds the error beep before the box shows.
    int Execute(const std::string& MsgText, TMsgDlgType DlgType, const std::string& CaptionTitle,
                TMsgBut Buttons, bool MsgBeep);

    // The designed outer size (width, height) and the buttons' left edges for a label of the
    // given size placed at labelLeft.
    struct Layout {
        int outerWidth;
        int outerHeight;
        int buttonTop;
        std::vector<int> buttonLefts;
    };
    static Layout layoutFor(int labelLeft, int labelWidth, int labelHeight, int buttonCount);
    // Left edges of a centred row of buttons, 75 wide and 85 apart.
    static std::vector<int> rowLefts(int outerWidth, int buttonCount);

    static QString defaultCaption(TMsgDlgType kind);
    // Image n of the designed image list (0 warning, 1 error, 2 information, 3 confirmation).
    static QPixmap iconImage(int index);

    // The beep; replaceable so that a test can hear it.
    std::function<void()> beep;
    // Called once the box is on screen with its buttons; a test answers the box from here.
    std::function<void(TMsgBox&)> onShown;

    QLabel* InfoLabel = nullptr;
    QLabel* Img = nullptr;
    std::vector<QPushButton*> But;
    int ButCnt = 0;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void AddButton(const QString& caption, int result, int outerWidth, int outerHeight);
    QSize frameSize() const;

    QWidget* m_centreOver;
    std::array<QPixmap, 4> IconImg;
    bool m_closingByButton = false;
    QPushButton* m_closeButton = nullptr; // the current call's CLOSE, if it has one
};

} // namespace brivan
