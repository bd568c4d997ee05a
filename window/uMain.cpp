#include "window/uMain.h"

#include "app/FirmwareDiscovery.h"
#include "app/PortList.h"
#include "diag/uDebug.h"
#include "window/HeldKeys.h"
#include "window/MainRun.h"
#include "window/uDebugWindow.h"
#include "window/uMessageBox.h"

#include <QApplication>
#include <QCloseEvent>
#include <QAbstractItemView>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QWindow>

#include <algorithm>
#include <charconv>
#include <limits>

namespace brivan {

namespace {

const QColor kNavy(0x00, 0x00, 0x80);
const QColor kMaroon(0x80, 0x00, 0x00);

// Show states as the placement record of the window system counts them.
constexpr int kShowNormal = 1;
constexpr int kShowMinimized = 2;
constexpr int kShowMaximized = 3;

QFont pixelFont(const char* family, int pixels, bool bold = false) {
    QFont f(family);
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

QLabel* label(QWidget* parent, const char* name, const QString& text, QRect geometry,
              const QFont& f, const QColor& colour, Qt::Alignment align = Qt::AlignLeft) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setGeometry(geometry);
    l->setFont(f);
    l->setAlignment(align | Qt::AlignTop);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, colour);
    l->setPalette(p);
    return l;
}

// The footer's look: a raised bevel line along its top edge.
class FooterPanel final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(palette().color(QPalette::Light));
        p.drawLine(0, 0, width() - 1, 0);
        p.setPen(palette().color(QPalette::Dark));
        p.drawLine(0, height() - 1, width() - 1, height() - 1);
    }
};

// One panel of the status bar: sunken, its text inset by two pixels.
class StatusPanel final : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* e) override {
        QPainter p(this);
        p.setPen(palette().color(QPalette::Dark));
        p.drawLine(0, 0, width() - 2, 0);
        p.drawLine(0, 0, 0, height() - 1);
        p.setPen(palette().color(QPalette::Light));
        p.drawLine(width() - 1, 0, width() - 1, height() - 1);
        p.drawLine(0, height() - 1, width() - 1, height() - 1);
        p.end();
        QLabel::paintEvent(e);
    }
};

int desktopWidth(const QWidget* w) {
    const QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    return s ? s->virtualGeometry().width() : 0;
}
int desktopHeight(const QWidget* w) {
    const QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    return s ? s->virtualGeometry().height() : 0;
}

} // namespace

std::array<int, 3> versionNumbers(std::string_view fileVersion) {
    std::array<int, 3> out{-1, -1, -1};
    std::size_t field = 0;
    std::size_t start = 0;
    while (field < out.size() && start <= fileVersion.size() && !fileVersion.empty()) {
        const std::size_t stop = std::min(fileVersion.find('.', start), fileVersion.size());
        const std::string_view text = fileVersion.substr(start, stop - start);
        int value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size())
            out[field] = value;
        ++field;
        if (stop == fileVersion.size()) break;
        start = stop + 1;
    }
    return out;
}

bool hasDebugSwitch(const std::vector<std::string>& arguments) {
    for (const auto& a : arguments)
        if (a.size() >= 2 && (a[0] == '-' || a[0] == '/') && (a[1] == 'd' || a[1] == 'D'))
            return true;
    return false;
}

std::string versionedCopyName(const std::string& fileName, const std::array<int, 3>& version) {
    const auto dot = fileName.rfind('.');
    std::string name = dot == std::string::npos ? fileName : fileName.substr(0, dot);
    name += std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
            std::to_string(version[2]);
#ifdef _WIN32
    name += ".exe";
#endif
    return name;
}

void registerFontSubstitutes() {
#ifdef _WIN32
    // Only where Windows lacks the face (Wine has none of these): its dialog face, Tahoma, not
    // the serif face its font mapper would pick for an unknown name.
    QFont::insertSubstitution("Verdana", "Tahoma");
    QFont::insertSubstitution("Calibri", "Tahoma");
    QFont::insertSubstitutions("Lucida Console", {"Consolas", "Courier New", "Courier"});
#else
    QFont::insertSubstitution("Verdana", "DejaVu Sans");
    QFont::insertSubstitution("Calibri", "Carlito");
    QFont::insertSubstitution("Lucida Console", "DejaVu Sans Mono");
    QFont::insertSubstitution("MS Sans Serif", "Liberation Sans");
#endif
}

namespace {

// The screen with the most of rect on it; without any, the one closest to it.
QRect nearestScreen(const QRect& rect, const QList<QRect>& screens) {
    QRect best;
    qint64 bestArea = -1;
    qint64 bestDistance = std::numeric_limits<qint64>::max();
    for (const QRect& s : screens) {
        const QRect common = s.intersected(rect);
        const qint64 area = common.isEmpty() ? 0 : qint64{common.width()} * common.height();
        const qint64 dx = std::max({qint64{s.left()} - rect.right(), qint64{rect.left()} - s.right(), qint64{0}});
        const qint64 dy = std::max({qint64{s.top()} - rect.bottom(), qint64{rect.top()} - s.bottom(), qint64{0}});
        const qint64 distance = dx * dx + dy * dy;
        if (area > bestArea || (area == 0 && bestArea == 0 && distance < bestDistance)) {
            best = s;
            bestArea = area;
            bestDistance = distance;
        }
    }
    return best;
}

// rect moved the least so that it lies whole on screen (its top-left corner, when larger).
QRect movedOnto(QRect rect, const QRect& screen) {
    rect.moveLeft(std::max(std::min(rect.left(), screen.right() + 1 - rect.width()), screen.left()));
    rect.moveTop(std::max(std::min(rect.top(), screen.bottom() + 1 - rect.height()), screen.top()));
    return rect;
}

} // namespace

QRect keptOnScreen(const QRect& frame, int titleHeight, const QList<QRect>& screens) {
    if (screens.isEmpty()) return frame;
    QRegion desktop;
    for (const QRect& s : screens)
        desktop += s;
    const QRect titleBar(frame.left(), frame.top(), frame.width(), std::max(titleHeight, 1));
    if (QRegion(titleBar).subtracted(desktop).isEmpty()) return frame;
    return movedOnto(frame, nearestScreen(frame, screens));
}

QRect besideMain(const QRect& main, const QSize& frame, const QList<QRect>& screens) {
    if (screens.isEmpty()) return QRect(QPoint(main.left() + main.width(), main.top()), frame);
    const QRect screen = nearestScreen(main, screens);
    QRect placed(QPoint(main.left() + main.width(), main.top()), frame);
    if (placed.right() > screen.right()) {
        placed.moveLeft(main.left() - frame.width());
        if (placed.left() < screen.left()) placed.moveLeft(main.left());
    }
    return movedOnto(placed, screen);
}

QList<QRect> desktopScreens() {
    QList<QRect> areas;
    for (const QScreen* s : QGuiApplication::screens())
        areas.push_back(s->availableGeometry());
    return areas;
}

TLed::TLed(QWidget* parent) : QWidget(parent) {
    setObjectName("LED1");
    resize(17, 17);
}

void TLed::setLit(bool lit) {
    if (lit == m_lit) return;
    m_lit = lit;
    update();
}

void TLed::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(1.5, 1.5, width() - 3.0, height() - 3.0);
    const QColor core = m_lit ? QColor(0x30, 0xFF, 0x30) : QColor(0x1E, 0x50, 0x1E);
    QRadialGradient g(r.center() - QPointF(r.width() / 5, r.height() / 5), r.width() * 0.7);
    g.setColorAt(0, m_lit ? QColor(0xE0, 0xFF, 0xE0) : core.lighter(160));
    g.setColorAt(1, core);
    p.setPen(QPen(QColor(0x40, 0x40, 0x40), 1));
    p.setBrush(g);
    p.drawEllipse(r);
}

void TDropDownList::showPopup() {
    if (onDropDown) onDropDown();
    QComboBox::showPopup();
}

void TDropDownList::paintEvent(QPaintEvent*) {
    // As the plain list draws itself, but a name too long for the field loses its middle, not
    // its end: two network ports of one host differ in their last digits.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideMiddle, field.width());
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

TMain::TMain(TDebug& log, MainEnvironment environment)
    : QWidget(nullptr, Qt::Window | Qt::MSWindowsFixedSizeDialogHint), m_log(log),
      m_env(std::move(environment)), m_settings(log) {
    setObjectName("Main");
    HeldKeys::instance(); // recording before the first key reaches a window
    buildControls();

    // FormCreate
    m_version = versionNumbers(m_env.fileVersion);
    char title[96];
    std::snprintf(title, sizeof title, "Brivan Uploader v%d.%d.%d", m_version[0], m_version[1],
                  m_version[2]);
    ProgTitle = title;
    m_settings.load(settingsPathBeside(m_env.executable));
    setWindowTitle(QString::fromStdString(ProgTitle));
    // The placement keeper's part, before the window system has the window: a position given
    // before that is the outer frame's (on X11 the window manager is told so by north-west
    // gravity), and so is every later move of the window.
    restorePlacement();
}

TMain::~TMain() {
    // The placement keeper saves when the window goes, also after a failed discovery, which
    // ends the program without FormClose; the storage writes the file as the program ends.
    if (m_shown && !m_placementSaved) savePlacement();
    m_run.reset();
    m_settings.save();
}

void TMain::setWindows(TDebugWindow* debugWindow, TMsgBox* msgBox) {
    Debug = debugWindow;
    MsgBox = msgBox;
}

bool TMain::running() const {
    return m_run && m_run->running();
}

void TMain::buildControls() {
    setFont(pixelFont("MS Sans Serif", 11));
    setFixedSize(kClientWidth, kClientHeight);

    Label1 = label(this, "Label1", "Firmware:", {8, 16, 67, 20}, pixelFont("Verdana", 12), kNavy,
                   Qt::AlignRight);
    labFwFile =
        label(this, "labFwFile", "---", {81, 16, 308, 20}, pixelFont("Verdana", 12), kMaroon);
    Label3 = label(this, "Label3", "Version:", {-40, 36, 115, 20}, pixelFont("Verdana", 12), kNavy,
                   Qt::AlignRight);
    labFileVersion =
        label(this, "labFileVersion", "---", {81, 36, 226, 20}, pixelFont("Verdana", 12), kMaroon);

    cbUpdate = new QComboBox(this);
    cbUpdate->setObjectName("cbUpdate");
    cbUpdate->setFont(pixelFont("Verdana", 13));
    cbUpdate->setGeometry(22, 68, 347, 23);
    cbUpdate->addItem(QString::fromUtf8(kFirmwareOnlyEntry.data(),
                                        static_cast<qsizetype>(kFirmwareOnlyEntry.size())));
    connect(cbUpdate, &QComboBox::currentIndexChanged, this, [this] { cbUpdateChange(); });

    memoInfo = new QPlainTextEdit(this);
    memoInfo->setObjectName("memoInfo");
    memoInfo->setGeometry(22, 100, 347, 40);
    memoInfo->setFont(pixelFont("Verdana", 11));
    memoInfo->setReadOnly(true);
    memoInfo->setFrameShape(QFrame::NoFrame);
    memoInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memoInfo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memoInfo->setFocusPolicy(Qt::NoFocus);
    memoInfo->document()->setDocumentMargin(0);
    {
        QPalette p = memoInfo->palette();
        p.setColor(QPalette::Base, p.color(QPalette::Window));
        memoInfo->setPalette(p);
    }

    butStart = new QPushButton("START", this);
    butStart->setObjectName("butStart");
    butStart->setGeometry(94, 151, 211, 25);
    butStart->setFont(pixelFont("Verdana", 13, true));
    butStart->installEventFilter(this);
    connect(butStart, &QPushButton::clicked, this, [this] { butStartClick(); });

    // In this order: the order of creation is the order of the focus chain.
    buildFooter();
    buildStatusBar();
    setUpTimers();
}

void TMain::buildFooter() {
    JvFooter1 = new FooterPanel(this);
    JvFooter1->setObjectName("JvFooter1");
    JvFooter1->setGeometry(0, kClientHeight - 19 - 58, kClientWidth, 58);

    Label2 = new QLabel(QString::fromUtf8("Port wählen"), JvFooter1);
    Label2->setObjectName("Label2");
    Label2->setFont(pixelFont("Verdana", 11));
    Label2->move(22, 8);
    Label2->adjustSize();

    cbPort = new TDropDownList(JvFooter1);
    cbPort->setObjectName("cbPort");
    cbPort->setFont(pixelFont("Verdana", 12, true));
    cbPort->setGeometry(22, 24, 88, 23);
    cbPort->onDropDown = [this] { cbPortDropDown(); };
    connect(cbPort, &QComboBox::currentIndexChanged, this,
            [this] { cbPort->setToolTip(QString::fromStdString(selectedPort())); });

    LED1 = new TLed(JvFooter1);
    LED1->move(124, 27);

    pBar = new QProgressBar(JvFooter1);
    pBar->setObjectName("pBar");
    pBar->setGeometry(219, 27, 150, 17);
    pBar->setTextVisible(false);
    pBar->setRange(0, 100);
    pBar->setValue(0);
    pBar->hide();
}

void TMain::buildStatusBar() {
    sBar = new QWidget(this);
    sBar->setObjectName("sBar");
    sBar->setGeometry(0, kClientHeight - 19, kClientWidth, 19);
    const int widths[3] = {350, 80, 50};
    int left = 0;
    for (int i = 0; i < 3; ++i) {
        auto* panel = new StatusPanel(sBar);
        panel->setObjectName(QString("sBarPanel%1").arg(i));
        panel->setGeometry(left, 0, widths[i], 19);
        panel->setFont(pixelFont("MS Sans Serif", 11, true));
        panel->setIndent(3);
        panel->setAlignment(Qt::AlignVCenter | (i == 1 ? Qt::AlignHCenter : Qt::AlignLeft));
        sBarPanels[static_cast<std::size_t>(i)] = panel;
        left += widths[i];
    }
}

void TMain::setUpTimers() {
    Timer1.setSingleShot(true);
    connect(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    m_debugFollow.setInterval(50);
    connect(&m_debugFollow, &QTimer::timeout, this, [this] {
        if (!Debug) return m_debugFollow.stop();
        const QPoint placed = placeDebugWindow();
        const bool framed = frameGeometry().size() != size() &&
                            Debug->frameGeometry().size() != Debug->size();
        // A window manager that places Main at its first start may move it after both are
        // framed: Main has to keep still a while before the debug window stops following it.
        m_debugStillTicks = frameGeometry() == m_debugFollowedFrame ? m_debugStillTicks + 1 : 0;
        m_debugFollowedFrame = frameGeometry();
        const bool settled = framed && Debug->frameGeometry().topLeft() == placed &&
                             m_debugStillTicks >= kDebugStillTicks;
        if (settled || ++m_debugFollowTicks >= kDebugFollowTicks) m_debugFollow.stop();
    });
}

QString TMain::statusLine() const {
    return sBarPanels[0]->text();
}

void TMain::setStatusLine(const QString& text) {
    sBarPanels[0]->setText(text);
}

void TMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_shown) return;
    m_shown = true;
    FormShow();
}

void TMain::FormShow() {
    restoreActiveControl();
    if (hasDebugSwitch(m_env.arguments)) debugMode();

    ConfigAddr = m_settings.configAddr();
    FastBaud = m_settings.fastBaud();
    UpdateMode = m_settings.updateMode();
    fillPortList(m_settings.comPort());

    setStatusLine({});
    m_run = std::make_unique<MainRun>(*this, m_log, m_env.makePort(), *m_env.clock,
                                      m_env.executable.parent_path() / "stubs",
                                      m_env.makeUsbSource ? m_env.makeUsbSource() : nullptr);
    Timer1.setInterval(100);
    Timer1.start();
}

void TMain::debugMode() {
    if (Debug) {
        placeDebugWindow();
        Debug->show();
        activateWindow();
        // A window manager may still place Main and frames both windows only once they are on
        // screen, later on a busy machine: the debug window follows Main until both are framed
        // and it stands in its place, or for kDebugFollowTicks at most (no window manager).
        m_debugFollowTicks = 0;
        m_debugStillTicks = 0;
        m_debugFollow.start();
    }
    // A versioned copy of this very program for the release folder; failing is not an error.
    std::error_code ec;
    const auto target = std::filesystem::path("dist") /
                        versionedCopyName(m_env.executable.filename().string(), m_version);
    std::filesystem::copy_file(m_env.executable, target,
                               std::filesystem::copy_options::overwrite_existing, ec);
}

QPoint TMain::placeDebugWindow() {
    // Until the window manager has framed the debug window, its frame is taken to be as wide as
    // Main's.
    const QRect main = frameGeometry();
    QSize frame = Debug->frameGeometry().size();
    if (frame == Debug->size()) frame += main.size() - size();
    const QPoint placed = besideMain(main, frame, desktopScreens()).topLeft();
    if (Debug->pos() != placed) Debug->move(placed);
    return placed;
}

void TMain::fillPortList(const std::string& wanted) {
    const auto choices = portChoices(
        m_env.systemPorts ? m_env.systemPorts() : std::vector<std::string>{}, m_settings.netPorts());
    cbPort->clear();
    // Closed, the list keeps its designed 88 pixels and shows the short names; open, it is as
    // wide as its longest entry, and every entry's full name is its tooltip.
    const QFontMetrics metrics(cbPort->font());
    int widest = cbPort->width();
    for (const auto& c : choices) {
        const QString shown = QString::fromStdString(c.shown);
        const QString name = QString::fromStdString(c.name);
        cbPort->addItem(shown, name);
        cbPort->setItemData(cbPort->count() - 1, name, Qt::ToolTipRole);
        widest = std::max(widest, metrics.horizontalAdvance(shown) + kPortListPadding);
    }
    cbPort->view()->setMinimumWidth(widest);
    cbPort->setCurrentIndex(selectPortChoice(choices, wanted));
}

std::string TMain::selectedPort() const {
    return cbPort->currentData().toString().toStdString();
}

void TMain::cbPortDropDown() {
    fillPortList(selectedPort());
}

void TMain::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (m_debugFollow.isActive() && Debug) placeDebugWindow();
}

void TMain::Timer1Timer() {
    Timer1.stop();
    labFwFile->setText("---");
    try {
        const auto found = discoverFirmware(m_log, UpdateMode, ".");
        m_found = found;
        FirmwareFile = found.firmwareFile;
        labFwFile->setText(QString::fromStdString(found.firmwareFile));
        labFileVersion->setText(QString::fromStdString(found.versionText));
        for (const auto& name : found.configFiles)
            cbUpdate->addItem(QString::fromStdString(name));
        cbUpdate->setCurrentIndex(found.selectedIndex);
        cbUpdateChange();
    } catch (const std::exception& e) {
        if (m_run) m_run->DisConnect();
        setStatusLine("ERROR");
        showError(e.what());
        // Without a firmware to install there is nothing to do: the program ends.
        m_exitCode = 1;
        if (m_env.endProgram) m_env.endProgram(m_exitCode);
    }
}

void TMain::cbUpdateChange() {
    memoInfo->setPlainText(QString::fromStdString(memoInfoText(cbUpdate->currentIndex())));
}

void TMain::showError(const std::string& text) {
    if (MsgBox) MsgBox->Execute(text, mtError, "Error", {mbClose}, true);
}

bool TMain::eventFilter(QObject* watched, QEvent* event) {
    // The keys count as they are when the click happens, with the mouse or the keyboard.
    if (watched == butStart) {
        if (event->type() == QEvent::MouseButtonRelease) {
            m_clickKeys = static_cast<QMouseEvent*>(event)->modifiers();
        } else if (event->type() == QEvent::KeyRelease) {
            m_clickKeys = static_cast<QKeyEvent*>(event)->modifiers();
        } else if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const bool pressing = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
                                  key->key() == Qt::Key_Space;
            // A key held since before START got the focus (it answered an error box) repeats:
            // only a fresh press starts a run.
            if (pressing && HeldKeys::instance().isRepeat(*key)) return true;
            // A focused button answers Enter as well as the space bar, as on Windows.
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                butStart->isEnabled()) {
                m_clickKeys = key->modifiers();
                butStart->click();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TMain::butStartClick() {
    const Qt::KeyboardModifiers keys =
        m_clickKeys ? *m_clickKeys : QGuiApplication::queryKeyboardModifiers();
    m_clickKeys.reset();
    if (!m_run) return;
    m_run->start(keys.testFlag(Qt::ControlModifier), keys.testFlag(Qt::ShiftModifier));
}

void TMain::closeEvent(QCloseEvent* event) {
    // The run owns the port until it ends: closing waits for that.
    if (m_run && !m_run->canClose()) {
        event->ignore();
        refuseCloseVisibly();
        return;
    }
    FormClose();
    event->accept();
    if (m_env.endProgram) m_env.endProgram(m_exitCode);
}

void TMain::refuseCloseVisibly() {
    // The run's own text comes back after a while, unless the run has moved on meanwhile.
    const QString runText = statusLine();
    if (runText != kCloseRefusedText) {
        setStatusLine(kCloseRefusedText);
        QTimer::singleShot(kCloseRefusedShowTime, this, [this, runText] {
            if (statusLine() == kCloseRefusedText) setStatusLine(runText);
        });
    }
    QApplication::alert(this);
    QApplication::beep();
}

void TMain::FormClose() {
    Timer1.stop();
    if (m_run) m_run->DisConnect();
    savePlacement();
    m_settings.setComPort(selectedPort());
    m_settings.setUpdateMode(cbUpdate->currentIndex());
}

void TMain::savePlacement() {
    WindowPlacement p;
    p.showCmd = isMinimized() ? kShowMinimized : isMaximized() ? kShowMaximized : kShowNormal;
    p.pixelsPerInch = logicalDpiX();
    p.minMaxPos = {-1, -1, -1, -1};
    const QRect outer = frameGeometry();
    p.normPos = {outer.left(), outer.top(), outer.left() + outer.width(),
                 outer.top() + outer.height()};
    if (QWidget* focus = focusWidget(); focus && isAncestorOf(focus))
        p.activeControl = focus->objectName().toStdString();
    m_settings.setPlacement(p, desktopWidth(this), desktopHeight(this));
    m_placementSaved = true;
}

void TMain::restorePlacement() {
    WindowPlacement current;
    const QRect outer = frameGeometry();
    current.normPos = {outer.left(), outer.top(), outer.left() + outer.width(),
                       outer.top() + outer.height()};
    const WindowPlacement p =
        m_settings.placement(current, desktopWidth(this), desktopHeight(this));
    // The window has a fixed size: the stored rectangle gives its frame's position only.
    // Without one the window system places the window. One saved on a larger or a second
    // monitor comes back where its title bar can be reached.
    if (p.normPos != current.normPos) {
        const QRect saved(QPoint(p.normPos[0], p.normPos[1]), QPoint(p.normPos[2] - 1, p.normPos[3] - 1));
        const QRect frame = saved.isValid() ? saved : QRect(saved.topLeft(), size());
        move(keptOnScreen(frame, frame.height() - kClientHeight, desktopScreens()).topLeft());
    }
    m_activeControl = p.activeControl;
}

void TMain::restoreActiveControl() {
    const WindowPlacement p = m_settings.placement({}, desktopWidth(this), desktopHeight(this));
    if (!p.activeControl.empty())
        if (auto* w = findChild<QWidget*>(QString::fromStdString(p.activeControl)))
            w->setFocus(Qt::OtherFocusReason);
}

} // namespace brivan
