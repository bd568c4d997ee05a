// The message box and the debug window on the offscreen platform.

#include "diag/uDebug.h"
#include "window/uDebugWindow.h"
#include "window/uMessageBox.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

namespace brivan::test {
namespace {

// What one Execute showed, seen from inside the modal loop.
struct Seen {
    QString caption;
    bool imgVisible = false;
    QPoint labelPos;
    QSize labelSize;
    // The box's size plus the TMsgBox frame constants, so the expected 280 by 120 minimum is an
    // outer size.
    QSize outer;
    std::vector<QString> captions;
    std::vector<QString> names;
    std::vector<QRect> geometries;
    QString focused;
    int result = 0;
};

// Runs Execute and presses the button with caption `press` from inside the box.
Seen execute(TMsgBox& box, const std::string& text, TMsgDlgType kind, const std::string& caption,
             TMsgBut buttons, const QString& press) {
    // Filled from inside the hook while Execute is still running; only the result is set after it
    // returns.
    Seen s;
    // The hook refers to locals of this call, so it must be replaced before the same box is
    // executed again, as each caller here does.
    box.onShown = [&](TMsgBox& b) {
        s.caption = b.windowTitle();
        s.imgVisible = b.Img->isVisible();
        s.labelPos = b.InfoLabel->pos();
        s.labelSize = b.InfoLabel->size();
        s.outer = b.size() + QSize(TMsgBox::kFrameWidth, TMsgBox::kFrameHeight);
        // Texts, names and geometries are copied before any click, because the buttons do not
        // outlive the call that made them.
        for (auto* but : b.But) {
            s.captions.push_back(but->text());
            s.names.push_back(but->objectName());
            s.geometries.push_back(but->geometry());
        }
        if (QWidget* f = b.focusWidget()) s.focused = f->objectName();
        // The press must match one of the shown captions exactly; otherwise this hook does nothing
        // to end Execute.
        for (auto* but : b.But)
            if (but->text() == press) but->click();
    };
    s.result = box.Execute(text, kind, caption, buttons, false);
    return s;
}

TEST(MsgBoxLayout, SizesPlacesAndOrdersAsDesigned) {
    TMsgBox box;
    const std::string longLine(120, 'W');
    struct Case {
        const char* name;
        std::string text;
        TMsgDlgType kind;
        std::string caption;
        TMsgBut buttons;
        // The title expected on the box. It equals the caption where one is passed; an empty
        // caption gives a title chosen by the kind, such as "Message" for mtCustom.
        QString caption_;
        // 68 where the icon takes up the left side, 20 for mtCustom, which shows none.
        int labelLeft;
        std::vector<QString> order;
        std::vector<int> lefts; // for the minimum width; empty: derived from the width
    };
    // The buttons are deliberately listed in other orders than they appear: No, Yes must show as
    // YES, NO. The order on screen is fixed as CLOSE, YES, NO, OK, IGNORE, ABORT, with the ones
    // not asked for left out.
    const Case cases[] = {
        {"one button",
         "Can't connect to Controller",
         mtError,
         "",
         {mbClose},
         "Error",
         68,
         {"CLOSE"},
         {103}},
        {"two buttons",
         "Sure?",
         mtConfirmation,
         "Frage",
         {mbNo, mbYes},
         "Frage",
         68,
         {"YES", "NO"},
         {60, 145}},
        {"three buttons",
         "x",
         mtWarning,
         "",
         {mbYes, mbNo, mbClose},
         "Warning",
         68,
         {"CLOSE", "YES", "NO"},
         {18, 103, 188}},
        {"custom without icon", "Hallo", mtCustom, "", {mbOK}, "Message", 20, {"OK"}, {103}},
        {"all six",
         "x",
         mtInformation,
         "",
         {mbAbort, mbIgnore, mbOK, mbNo, mbYes, mbClose},
         "Information",
         68,
         {"CLOSE", "YES", "NO", "OK", "IGNORE", "ABORT"},
         {}},
        {"long line", longLine, mtError, "", {mbClose}, "Error", 68, {"CLOSE"}, {}},
        {"many lines", "1\n2\n3\n4\n5", mtError, "", {mbClose}, "Error", 68, {"CLOSE"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One box serves all the cases, so anything left over from an earlier call would show up
        // in the next one.
        const Seen s = execute(box, c.text, c.kind, c.caption, c.buttons, c.order.front());
        EXPECT_EQ(s.caption, c.caption_);
        EXPECT_EQ(s.imgVisible, c.kind != mtCustom);
        EXPECT_EQ(s.labelPos, QPoint(c.labelLeft, 8));
        // The width follows the label and keeps 20 to its right, but never drops below 280. With
        // an icon the box starts to widen once the label is wider than 192, since 68 + 192 + 20 =
        // 280.
        const int wantWidth = std::max(280, c.labelLeft + s.labelSize.width() + 20);
        // The same rule for the height: labels up to 45 high fit the minimum of 120, taller ones
        // add to it.
        const int wantHeight = std::max(120, s.labelSize.height() + 75);
        EXPECT_EQ(s.outer, QSize(wantWidth, wantHeight));
        EXPECT_EQ(s.captions, c.order);
        // An assertion that stops the test, because the loop below indexes the geometries and
        // names by the expected count.
        ASSERT_EQ(s.geometries.size(), c.order.size());
        const int n = static_cast<int>(c.order.size());
        for (int i = 0; i < n; ++i) {
            const QRect g = s.geometries[static_cast<std::size_t>(i)];
            // Buttons are 75 wide and 85 apart, so a row of n takes 85 * n - 10 and is centred.
            // For two buttons at width 280: 140 - 160 / 2 = 60, and the second at 145. For one,
            // the integer division 75 / 2 = 37 gives 103.
            const int left = c.lefts.empty() ? wantWidth / 2 - (85 * n - 10) / 2 + 85 * i
                                             : c.lefts[static_cast<std::size_t>(i)];
            EXPECT_EQ(g, QRect(left, wantHeight - 62, 75, 25)) << i;
            // Names count positions from the left, not kinds: But1 is CLOSE in one case and YES in
            // another.
            EXPECT_EQ(s.names[static_cast<std::size_t>(i)], QString("But%1").arg(i + 1));
        }
        EXPECT_EQ(s.focused, "But1");
        EXPECT_TRUE(box.findChildren<QPushButton*>().isEmpty()) << "buttons live for one call";
    }
    // The label grows with the text: a long line widens the box, five lines make it taller.
    EXPECT_GT(execute(box, longLine, mtError, "", {mbClose}, "CLOSE").outer.width(), 280);
    EXPECT_GT(execute(box, "1\n2\n3\n4\n5", mtError, "", {mbClose}, "CLOSE").outer.height(), 120);
    // Two lines still fit the minimum height, so the growth above comes from the number of lines
    // and not from the mere presence of a line break.
    EXPECT_EQ(execute(box, "1\n2", mtError, "", {mbClose}, "CLOSE").outer.height(), 120);
}

TEST(MsgBoxButtons, EachReturnsItsResult) {
    TMsgBox box;
    struct Case {
        TMsgDlgBtn button;
        const char* caption;
        int result;
    };
    for (const Case& c :
         {Case{mbClose, "CLOSE", 2}, Case{mbYes, "YES", 6}, Case{mbNo, "NO", 7},
          Case{mbOK, "OK", 1}, Case{mbIgnore, "IGNORE", 5}, Case{mbAbort, "ABORT", 3}}) {
        SCOPED_TRACE(c.caption);
        // All six buttons are offered each time, so the result has to come from the button pressed
        // and not from being the only choice.
        const TMsgBut all{mbYes, mbNo, mbOK, mbClose, mbIgnore, mbAbort};
        EXPECT_EQ(execute(box, "x", mtInformation, "", all, c.caption).result, c.result);
    }
}

TEST(MsgBoxKeys, EscapeDoesNothingEnterPressesTheFocusedButton) {
    TMsgBox box;
    bool stillOpen = false;
    box.onShown = [&](TMsgBox& b) {
        QTest::keyClick(b.focusWidget(), Qt::Key_Escape);
        // Read between the two keys: Escape must have left the box open, and Return is what ends
        // it.
        stillOpen = b.isVisible();
        QTest::keyClick(b.focusWidget(), Qt::Key_Return);
    };
    // CLOSE comes before YES whatever the order asked for, so it holds the focus, and Return gives
    // its result, 2.
    EXPECT_EQ(box.Execute("x", mtError, "", {mbYes, mbClose}, false), 2);
    EXPECT_TRUE(stillOpen);
}

// Under a window manager the box has nothing that hides it, and the manager's close (its
// button, Alt+F4) is CLOSE where the box has one and nothing otherwise.
TEST(MsgBoxKeys, TheWindowManagersCloseIsCloseWhereThereIsOne) {
    TMsgBox box;
    EXPECT_FALSE(box.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(box.windowFlags() & Qt::WindowMaximizeButtonHint);
    const struct {
        TMsgBut buttons;
        bool closes;
    } cases[] = {{{mbClose}, true}, {{mbYes, mbClose, mbNo}, true}, {{mbYes, mbNo}, false}};
    for (const auto& c : cases) {
        bool stillOpen = false;
        box.onShown = [&](TMsgBox& b) {
            b.close();
            // Gives the event loop time to carry out a close that is not immediate before
            // visibility is read.
            QTest::qWait(50);
            stillOpen = b.isVisible();
            // Where the close was ignored, Return presses the focused YES so that Execute can come
            // back; this is why mrYes is expected below.
            if (stillOpen) QTest::keyClick(b.focusWidget(), Qt::Key_Return);
        };
        const int result = box.Execute("x", mtError, "", c.buttons, false);
        EXPECT_EQ(stillOpen, !c.closes);
        EXPECT_EQ(result, c.closes ? int(mrCancel) : int(mrYes));
    }
}

// A key held since before the box showed (or whose release was lost) repeats; a repeat must
// not answer the box, or every later box vanishes the moment it shows.
TEST(MsgBoxKeys, ARepeatingKeyDoesNotAnswerTheBox) {
    TMsgBox box;
    // A second round on the same box shows that the first one leaves nothing behind that changes
    // how keys are handled.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        bool stillOpen = false;
        box.onShown = [&](TMsgBox& b) {
            for (const auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
                // The last argument marks the event as an auto-repeat, which is what tells it
                // apart from the genuine key press sent by keyClick below.
                QKeyEvent repeat(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
                QApplication::sendEvent(b.focusWidget(), &repeat);
            }
            QTest::qWait(50);
            stillOpen = b.isVisible();
            QTest::keyClick(b.focusWidget(), Qt::Key_Return);
        };
        EXPECT_EQ(box.Execute("x", mtError, "", {mbYes, mbNo}, false), int(mrYes));
        EXPECT_TRUE(stillOpen);
    }
}

TEST(MsgBoxBeep, SoundsBeforeTheBoxShowsAndOnlyWhenAsked) {
    TMsgBox box;
    std::vector<std::string> events;
    // Visibility is recorded at the moment of the sound, so a beep that came too late would appear
    // under a different name in the list.
    box.beep = [&] { events.push_back(box.isVisible() ? "beep while shown" : "beep"); };
    box.onShown = [&](TMsgBox& b) {
        events.push_back("shown");
        b.But.front()->click();
    };
    box.Execute("x", mtError, "Error", {mbClose}, true);
    box.Execute("x", mtError, "Error", {mbClose}, false);
    // The first call gives "beep" and "shown", the second, with its last argument false, only
    // "shown".
    EXPECT_EQ(events, (std::vector<std::string>{"beep", "shown", "shown"}));
}

TEST(MsgBoxPlacement, CentredOverTheMainWindowWithinTheDesktop) {
    QWidget main;
    main.setFixedSize(397, 273);
    TMsgBox box(&main);
    struct Case {
        QPoint mainAt;
        QPoint boxAt;
    };
    // The box is 280 by 120, so the first case expects 300 + 58 = 358 and 200 + 76 = 276. In the
    // second, centring would give -342 and -224, and both are brought back to 0.
    for (const Case& c : {Case{{300, 200}, {300 + (397 - 280) / 2, 200 + (273 - 120) / 2}},
                          Case{{-400, -300}, {0, 0}}}) {
        main.move(c.mainAt);
        QPoint at;
        box.onShown = [&](TMsgBox& b) {
            at = b.frameGeometry().topLeft();
            b.But.front()->click();
        };
        box.Execute("x", mtError, "", {mbClose}, false);
        EXPECT_EQ(at, c.boxAt);
    }
}

TEST(MsgBoxIcons, FourDistinctPicturesInTheKindsColours) {
    std::vector<QImage> icons;
    for (int i = 0; i < 4; ++i) {
        icons.push_back(TMsgBox::iconImage(i).toImage());
        EXPECT_EQ(icons.back().size(), QSize(32, 32));
    }
    // Compares each pair once. QImage equality looks at the contents, so two kinds sharing a
    // picture would fail here.
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            EXPECT_NE(icons[static_cast<std::size_t>(i)], icons[static_cast<std::size_t>(j)]);
    // A point inside each shape, away from its sign.
    const QColor warning = icons[0].pixelColor(10, 24);
    // The index picks the picture: 0 is the warning, 1 the error, 2 the information. The fourth is
    // checked only for its size and for differing from the others.
    const QColor error = icons[1].pixelColor(16, 5);
    const QColor info = icons[2].pixelColor(16, 5);
    EXPECT_TRUE(warning.red() > 200 && warning.green() > 150 && warning.blue() < 100);
    EXPECT_TRUE(error.red() > 150 && error.green() < 100 && error.blue() < 100);
    EXPECT_TRUE(info.blue() > 150 && info.red() < 100);
    EXPECT_EQ(icons[1].pixelColor(16, 16), QColor(Qt::white)) << "the cross meets in the middle";
    EXPECT_EQ(icons[0].pixelColor(0, 0).alpha(), 0) << "drawn on a transparent ground";
}

TEST(DebugWindow, DesignedWindowThatRecordsFromTheStart) {
    // Declared before the window that takes it, so it is destroyed after the window.
    TDebug log;
    log.S("before the window");
    TDebugWindow window(log, {"early line"});
    log.S("while hidden");
    EXPECT_EQ(window.windowTitle(), "Debug");
    EXPECT_EQ(window.size(), QSize(703, 531));
    // Equal minimum and maximum sizes mean the user cannot resize the window.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_EQ(window.Memo->geometry(), QRect(0, 0, 703, 531));
    EXPECT_TRUE(window.Memo->isReadOnly());
    EXPECT_EQ(window.Memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(window.Memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(window.Memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // QFontInfo reports the font actually found, whereas font() only gives the one requested, so a
    // missing family is noticed here.
    EXPECT_EQ(QFontInfo(window.Memo->font()).family(), "DejaVu Sans Mono");
    EXPECT_EQ(window.Memo->font().pixelSize(), 13);
    // The memo holds the lines handed to the constructor, then those logged since. "before the
    // window" is absent because it was logged earlier and not passed in.
    EXPECT_EQ(window.Memo->toPlainText(), "early line\nwhile hidden");
    EXPECT_FALSE(window.isVisible());
}

TEST(DebugWindow, DoubleClickEmptiesCloseOnlyHides) {
    TDebug log;
    TDebugWindow window(log);
    window.show();
    // Enough lines to overflow the memo; without a scroll range the check below would hold
    // trivially, as value and maximum would both be 0.
    for (int i = 0; i < 200; ++i)
        log.L('=');
    QScrollBar* bar = window.Memo->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum()) << "the newest line is in view";
    // Sent to the viewport, since that is the child widget of a scroll area that receives mouse
    // events.
    QTest::mouseDClick(window.Memo->viewport(), Qt::LeftButton);
    EXPECT_EQ(window.Memo->toPlainText(), "");
    log.B(true);
    EXPECT_EQ(window.Memo->toPlainText(), "TRUE") << "the next line starts a new first line";

    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    // Logged after the close, to show that the hidden window still records and keeps its earlier
    // text. The value -1 appears as eight hex digits.
    log.H(-1);
    EXPECT_EQ(window.Memo->toPlainText(), "TRUE\nFFFFFFFF");
}

} // namespace
} // namespace brivan::test
