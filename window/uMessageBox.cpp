#include "window/uMessageBox.h"

#include "window/HeldKeys.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace brivan {

namespace {

constexpr int kImgLeft = 16;
constexpr int kImgTop = 16;
constexpr int kImgSize = 32;
constexpr int kLabelTop = 8;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;
constexpr int kButtonStep = 85;
constexpr int kMinOuterWidth = 280;
constexpr int kMinOuterHeight = 120;

int iconIndex(TMsgDlgType kind) {
    switch (kind) {
    case mtWarning:
        return 0;
    case mtError:
        return 1;
    case mtInformation:
        return 2;
    case mtConfirmation:
        return 3;
    case mtCustom:
        return -1;
    }
    return -1;
}

// A disc with a white sign, the way the system's message icons look.
QPixmap discIcon(QColor disc, const QString& sign, bool cross) {
    QPixmap pm(kImgSize, kImgSize);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient shade(QPointF(12, 10), 22);
    shade.setColorAt(0, disc.lighter(150));
    shade.setColorAt(1, disc);
    p.setPen(QPen(disc.darker(140), 1));
    p.setBrush(shade);
    p.drawEllipse(QRectF(1.5, 1.5, 29, 29));
    p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
    if (cross) {
        p.drawLine(QPointF(10.5, 10.5), QPointF(21.5, 21.5));
        p.drawLine(QPointF(21.5, 10.5), QPointF(10.5, 21.5));
    } else {
        QFont f("DejaVu Serif");
        f.setPixelSize(22);
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRect(0, 0, kImgSize, kImgSize), Qt::AlignCenter, sign);
    }
    return pm;
}

QPixmap warningIcon() {
    QPixmap pm(kImgSize, kImgSize);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath triangle;
    triangle.moveTo(16, 2);
    triangle.lineTo(30.5, 29);
    triangle.lineTo(1.5, 29);
    triangle.closeSubpath();
    p.setPen(QPen(QColor(0x9A, 0x74, 0x00), 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0xFF, 0xD0, 0x1C));
    p.drawPath(triangle);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(QRectF(14.5, 10, 3, 11), 1.5, 1.5);
    p.drawEllipse(QRectF(14.3, 23, 3.4, 3.4));
    return pm;
}

} // namespace

TMsgBox::TMsgBox(QWidget* centreOver) : QDialog(nullptr), m_centreOver(centreOver) {
    setObjectName("MsgBox");
    HeldKeys::instance(); // recording before the first key reaches a window
    // Slim caption, no system menu, nothing to minimize or maximize: a window manager honours
    // the hint that lists what its buttons may do only when it lists at least one, so it lists
    // close, which ends the box as CLOSE does (or not at all, see closeEvent).
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setModal(true);
    QFont form("MS Sans Serif");
    form.setPixelSize(11);
    setFont(form);
    resize(299, 127);

    Img = new QLabel(this);
    Img->setObjectName("Img");
    Img->setGeometry(kImgLeft, kImgTop, kImgSize, kImgSize);
    Img->setAttribute(Qt::WA_TranslucentBackground);

    InfoLabel = new QLabel(this);
    InfoLabel->setObjectName("InfoLabel");
    QFont calibri("Calibri");
    calibri.setPixelSize(15);
    InfoLabel->setFont(calibri);
    InfoLabel->setWordWrap(false);
    InfoLabel->setTextFormat(Qt::PlainText);
    InfoLabel->setForegroundRole(QPalette::WindowText);
    InfoLabel->move(kImgLeft + kImgSize + 20, kLabelTop);

    for (int i = 0; i < 4; ++i)
        IconImg[static_cast<std::size_t>(i)] = iconImage(i);
    beep = [] { QApplication::beep(); };
}

QString TMsgBox::defaultCaption(TMsgDlgType kind) {
    switch (kind) {
    case mtWarning:
        return "Warning";
    case mtError:
        return "Error";
    case mtInformation:
        return "Information";
    case mtConfirmation:
        return "Confirmation";
    case mtCustom:
        return "Message";
    }
    return {};
}

QPixmap TMsgBox::iconImage(int index) {
    switch (index) {
    case 0:
        return warningIcon();
    case 1:
        return discIcon(QColor(0xD3, 0x2F, 0x2F), {}, true);
    case 2:
        return discIcon(QColor(0x1E, 0x5E, 0xC8), "i", false);
    default:
        return discIcon(QColor(0x1E, 0x5E, 0xC8), "?", false);
    }
}

TMsgBox::Layout TMsgBox::layoutFor(int labelLeft, int labelWidth, int labelHeight,
                                   int buttonCount) {
    Layout l;
    l.outerWidth = std::max(labelLeft + labelWidth + 20, kMinOuterWidth);
    l.outerHeight = std::max(labelHeight + 75, kMinOuterHeight);
    l.buttonTop = l.outerHeight - 62;
    l.buttonLefts = rowLefts(l.outerWidth, buttonCount);
    return l;
}

std::vector<int> TMsgBox::rowLefts(int outerWidth, int buttonCount) {
    const int row = kButtonStep * buttonCount - 10;
    std::vector<int> lefts;
    for (int i = 0; i < buttonCount; ++i)
        lefts.push_back(outerWidth / 2 - row / 2 + kButtonStep * i);
    return lefts;
}

int TMsgBox::Execute(const std::string& MsgText, TMsgDlgType DlgType,
                     const std::string& CaptionTitle, TMsgBut Buttons, bool MsgBeep) {
    const int icon = iconIndex(DlgType);
    Img->setVisible(icon >= 0);
    InfoLabel->move(icon >= 0 ? kImgLeft + kImgSize + 20 : 20, kLabelTop);
    Img->setPixmap(icon >= 0 ? IconImg[static_cast<std::size_t>(icon)] : QPixmap());
    setWindowTitle(CaptionTitle.empty() ? defaultCaption(DlgType)
                                        : QString::fromStdString(CaptionTitle));
    InfoLabel->setText(QString::fromStdString(MsgText));
    InfoLabel->adjustSize();

    const Layout l = layoutFor(InfoLabel->x(), InfoLabel->width(), InfoLabel->height(), 0);
    const int outerWidth = l.outerWidth;
    const int outerHeight = l.outerHeight;
    const QSize frame = frameSize();
    setFixedSize(outerWidth - frame.width(), outerHeight - frame.height());

    ButCnt = 0;
    struct Spec {
        TMsgDlgBtn member;
        const char* caption;
        int result;
    };
    static constexpr Spec kOrder[] = {
        {mbClose, "CLOSE", mrCancel}, {mbYes, "YES", mrYes},          {mbNo, "NO", mrNo},
        {mbOK, "OK", mrOk},           {mbIgnore, "IGNORE", mrIgnore}, {mbAbort, "ABORT", mrAbort}};
    for (const auto& b : kOrder)
        if (Buttons.contains(b.member)) AddButton(b.caption, b.result, outerWidth, outerHeight);

    // Centred over the main window, but never above or left of the desktop.
    const QRect desk = (m_centreOver && m_centreOver->screen() ? m_centreOver->screen()
                                                               : QGuiApplication::primaryScreen())
                           ->virtualGeometry();
    const QRect over = m_centreOver ? m_centreOver->frameGeometry() : desk;
    const int left = std::max(over.left() + (over.width() - outerWidth) / 2, desk.left());
    const int top = std::max(over.top() + (over.height() - outerHeight) / 2, desk.top());
    move(left, top);

    // On top of the main window and going with it, never on its own behind it.
    if (m_centreOver && m_centreOver->windowHandle()) {
        winId();
        windowHandle()->setTransientParent(m_centreOver->windowHandle());
    }

    if (MsgBeep && beep) beep();
    m_closingByButton = false;
    const int result = exec();

    for (QPushButton* b : But)
        delete b;
    But.clear();
    ButCnt = 0;
    m_closeButton = nullptr;
    return result;
}

QSize TMsgBox::frameSize() const {
    // The frame the window manager actually draws: the box's own once it has been shown, else
    // that of the main window, which it decorates alike; without one, the designed frame.
    for (const QWidget* w : {static_cast<const QWidget*>(this), static_cast<const QWidget*>(m_centreOver)}) {
        if (!w || !w->testAttribute(Qt::WA_WState_Created)) continue;
        const QSize frame = w->frameGeometry().size() - w->size();
        if (frame.width() > 0 || frame.height() > 0) return frame;
    }
    return {kFrameWidth, kFrameHeight};
}

void TMsgBox::AddButton(const QString& caption, int result, int outerWidth, int outerHeight) {
    ++ButCnt;
    auto* b = new QPushButton(caption, this);
    But.push_back(b);
    b->setObjectName(QString("But%1").arg(ButCnt));
    b->resize(kButtonWidth, kButtonHeight);
    b->setAutoDefault(true);
    b->installEventFilter(this);
    if (result == mrCancel) m_closeButton = b;
    connect(b, &QPushButton::clicked, this, [this, result] {
        m_closingByButton = true;
        done(result);
    });
    // The row is laid out afresh for every button added, centred for the count so far.
    const auto lefts = rowLefts(outerWidth, ButCnt);
    for (int i = 0; i < ButCnt; ++i)
        But[static_cast<std::size_t>(i)]->move(lefts[static_cast<std::size_t>(i)],
                                               outerHeight - 62);
    b->show();
}

void TMsgBox::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!But.empty()) But.front()->setFocus(Qt::OtherFocusReason);
    if (onShown) {
        // After the modal loop has started, so that the answer ends it.
        QTimer::singleShot(0, this, [this] {
            if (isVisible() && onShown) onShown(*this);
        });
    }
}

void TMsgBox::keyPressEvent(QKeyEvent* event) {
    // No button answers Escape; Enter and Space press the focused button as usual.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TMsgBox::closeEvent(QCloseEvent* event) {
    if (m_closingByButton) {
        event->accept();
        return;
    }
    // The window manager's close (its button, Alt+F4) is the CLOSE button where there is one.
    event->ignore();
    if (m_closeButton) QTimer::singleShot(0, m_closeButton, &QPushButton::click);
}

void TMsgBox::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // A window manager that minimizes it anyway (some offer it for every window) would leave
    // the main window blocked with nothing to explain it: the box comes straight back.
    if (event->type() == QEvent::WindowStateChange && isVisible() && isMinimized())
        QTimer::singleShot(0, this, [this] {
            if (!isVisible()) return;
            setWindowState(windowState() & ~Qt::WindowMinimized);
            show();
            raise();
            activateWindow();
        });
}

bool TMsgBox::eventFilter(QObject* watched, QEvent* event) {
    // A key held down since before the box showed (or whose release was lost) repeats: each
    // repeat would answer a box the moment it shows. Only a fresh press answers.
    if (event->type() == QEvent::KeyPress &&
        HeldKeys::instance().isRepeat(*static_cast<const QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace brivan
