#include "window/MainRun.h"

#include "app/RunConfig.h"
#include "window/uMain.h"
#include "diag/uDebug.h"

#include <algorithm>
#include <climits>

#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>

namespace brivan {

RunFront::RunFront(TMain& window) : m_window(window) {}

void RunFront::prepare(bool eraseFirst, bool skipFirmware) {
    m_erase = eraseFirst;
    m_skipFirmware = skipFirmware;
    m_port = m_window.selectedPort();
    updateListChanged();
    const QMutexLocker lock(&m_mutex);
    m_status = m_window.statusLine().toStdString();
}

void RunFront::updateListChanged() {
    const int index = m_window.cbUpdate->currentIndex();
    std::string text = m_window.cbUpdate->currentText().toStdString();
    const QMutexLocker lock(&m_mutex);
    m_updateIndex = index;
    m_updateText = std::move(text);
}

void RunFront::abandon() {
    m_abandoned = true;
    m_answered.release();
}

std::string RunFront::portName() const {
    // The USB watch asks on the window's thread and compares with the list as it is now.
    return onWindowThread() ? m_window.selectedPort() : m_port;
}

void RunFront::setStatusText(const std::string& text) {
    {
        const QMutexLocker lock(&m_mutex);
        m_status = text;
    }
    Q_EMIT statusChanged(QString::fromStdString(text));
}

std::string RunFront::statusText() const {
    // The run's own last text, not what the line shows meanwhile (a refused close).
    const QMutexLocker lock(&m_mutex);
    return m_status;
}

void RunFront::showError(const std::string& text) {
    Q_EMIT errorRaised(QString::fromStdString(text));
    // On the window's thread the box has been answered by now; the run's thread waits for it.
    while (!m_answered.tryAcquire(1, 100))
        if (m_abandoned) return;
}

int RunFront::selectedUpdateIndex() const {
    const QMutexLocker lock(&m_mutex);
    return m_updateIndex;
}

std::string RunFront::selectedUpdateText() const {
    const QMutexLocker lock(&m_mutex);
    return m_updateText;
}

void RunFront::appendLine(std::string_view line) {
    Q_EMIT lineLogged(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
}

MainRun::MainRun(TMain& window, TDebug& log, std::unique_ptr<SerialPort> port, Clock& clock,
                 const std::filesystem::path& stubDir, std::unique_ptr<UsbEventSource> usbSource)
    : m_window(window), m_log(log), m_front(window),
      m_uploader(std::move(port), clock, &m_front, m_front, stubDir, std::move(usbSource)),
      m_context(new QObject) {
    connectFront();
    m_thread.setObjectName("update run");
    m_context->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread.start();
}

MainRun::~MainRun() {
    m_front.abandon();
    m_thread.quit();
    m_thread.wait();
    m_front.disconnect(this);
}

void MainRun::connectFront() {
    // Automatic connections: queued from the run's thread, direct from the window's own.
    connect(&m_front, &RunFront::statusChanged, this,
            [this](const QString& text) { m_window.setStatusLine(text); });
    connect(&m_front, &RunFront::progressMaxChanged, this, [this](quint32 max) {
        // The bar counts in int; a 2 GiB image is not an ESP32 firmware.
        m_window.pBar->setMaximum(static_cast<int>(std::min<quint32>(max, INT32_MAX)));
    });
    connect(&m_front, &RunFront::progressPositionChanged, this, [this](quint32 position) {
        m_window.pBar->setValue(static_cast<int>(std::min<quint32>(position, INT32_MAX)));
    });
    connect(&m_front, &RunFront::progressVisibleChanged, this,
            [this](bool visible) { m_window.pBar->setVisible(visible); });
    // START follows the window's state: disabled from the press to the run's end.
    connect(&m_front, &RunFront::startEnabledChanged, this,
            [this](bool enabled) { m_window.butStart->setEnabled(enabled && !m_running); });
    connect(&m_front, &RunFront::portLampChanged, this,
            [this](bool on) { m_window.LED1->setLit(on); });
    connect(&m_front, &RunFront::errorRaised, this, [this](const QString& text) {
        m_window.showError(text.toStdString());
        m_front.answered();
    });
    connect(&m_front, &RunFront::lineLogged, this,
            [this](const QString& line) { m_log.S(line.toStdString()); });
    connect(&m_front, &RunFront::logCleared, this, [this] { m_log.C(); });
    connect(&m_front, &RunFront::runEnded, this, [this] { ended(); });
    // A change of the list during a run decides whether the configuration image is written.
    connect(m_window.cbUpdate, &QComboBox::currentIndexChanged, this,
            [this] { m_front.updateListChanged(); });
}

bool MainRun::start(bool eraseFirst, bool skipFirmware) {
    if (m_running) return false;
    RunSettings settings;
    try {
        // The same settings brivan-flash would take; a value it refuses stops START here,
        // before the port is opened.
        settings = makeRunSettings(m_window.settings(), {}, m_window.m_found);
    } catch (const std::exception& e) {
        m_window.setStatusLine("ERROR");
        m_window.showError(e.what());
        return false;
    }
    m_front.prepare(eraseFirst, skipFirmware);
    m_running = true;
    // A disabled START hands the focus on to the port list, where the next Return or Space of
    // an impatient hand would open it: the window itself holds it until the run ends.
    if (m_window.butStart->hasFocus()) m_window.setFocus(Qt::OtherFocusReason);
    m_window.butStart->setEnabled(false);
    QMetaObject::invokeMethod(
        m_context,
        [this, settings] {
            bool ok = false;
            try {
                ok = m_uploader.run(settings);
            } catch (const std::exception& e) {
                // Loading the stub image failed before the run touched anything; the window
                // reports it as any unhandled error and stays as it was.
                m_front.showError(e.what());
            }
            m_front.finish(ok);
        },
        Qt::QueuedConnection);
    return true;
}

void MainRun::ended() {
    m_running = false;
    m_window.butStart->setEnabled(true);
    // Return starts the next board.
    m_window.butStart->setFocus(Qt::OtherFocusReason);
}

void MainRun::DisConnect() {
    if (!m_running) m_uploader.comIo().DisConnect();
}

} // namespace brivan
