/*
 * Puts the tray icon, its tooltip and its menu on screen from one State, which the state callback
 * supplies on demand and which is not kept here. Both controllers' signals lead to refresh(),
 * which draws the symbol, sets icon and tooltip and relabels the menu. A change known only to the
 * callback therefore shows once someone calls refresh(). In the other direction, menu choices and
 * clicks only emit signals, and the owner acts on them.
 */
#include "desktop/ui/tray/tray_status_item.h"

#include <QAction>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QSystemTrayIcon>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/ui/tray/menu_bar_controllers.h"
#include "kit/core/app_log.h"

namespace app {
namespace {

// Centred on a square canvas: trays scale whatever they get to a square.
QIcon square_icon(const QImage& image) {
  const double ratio = image.devicePixelRatio();
  const int side = std::max(image.width(), image.height());
  QImage square(side, side, QImage::Format_ARGB32_Premultiplied);
  square.fill(Qt::transparent);
  QPainter painter(&square);
  painter.drawImage(QPoint((side - image.width()) / 2, (side - image.height()) / 2), image);
  // Painting ends before the ratio is set and the image goes into a pixmap, so neither touches an
  // image with an active painter.
  painter.end();
  square.setDevicePixelRatio(ratio);
  return QIcon(QPixmap::fromImage(square));
}

}  // namespace

// The constructor ends in refresh(), which calls the state callback, so the callback must be set
// and whatever it reads must be ready by then. Both controllers are held by reference and must
// outlive this object.
TrayStatusItem::TrayStatusItem(AppMenuBarIconController& icons, MenuBarTrafficController& traffic,
                               std::function<State()> state, QObject* parent)
    : QObject(parent), icons_(icons), traffic_(traffic), state_(std::move(state)) {
  tray_ = std::make_unique<QSystemTrayIcon>();
  menu_ = std::make_unique<QMenu>();
  // The actions start without text; rebuildMenu() fills it in, first through the refresh() below.
  open_ = menu_->addAction(QString());
  toggle_ = menu_->addAction(QString());
  menu_->addSeparator();
  settings_ = menu_->addAction(QString());
  quit_ = menu_->addAction(QString());
  connect(open_, &QAction::triggered, this, &TrayStatusItem::openMainWindowRequested);
  connect(toggle_, &QAction::triggered, this, &TrayStatusItem::toggleConnectionRequested);
  connect(settings_, &QAction::triggered, this, &TrayStatusItem::settingsRequested);
  connect(quit_, &QAction::triggered, this, &TrayStatusItem::quitRequested);
  // The tray icon does not take ownership of the menu, so menu_ keeps it alive.
  tray_->setContextMenu(menu_.get());
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Other reasons, such as the context menu's or a middle click, do not open the panel.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit panelRequested();
  });
  connect(&icons_, &AppMenuBarIconController::currentIconChanged, this, &TrayStatusItem::refresh);
  connect(&traffic_, &MenuBarTrafficController::enabledChanged, this, &TrayStatusItem::refresh);
  connect(&traffic_, &MenuBarTrafficController::ratesChanged, this, &TrayStatusItem::refresh);
  refresh();
}

// Defined here because the header only declares QSystemTrayIcon and QMenu, and unique_ptr needs
// the complete types to delete them.
TrayStatusItem::~TrayStatusItem() = default;

bool TrayStatusItem::show() {
  // Without a tray host the icon is still marked as shown, so Qt can place it if a tray appears
  // later.
  const bool available = QSystemTrayIcon::isSystemTrayAvailable();
  tray_->show();
  kit::AppLog::logger(kit::LogCategory::appLifecycle)
      .info(std::string("stage=tray shown available=") + (available ? "1" : "0"));
  return available;
}

bool TrayStatusItem::isVisible() const { return tray_->isVisible(); }

QRect TrayStatusItem::geometry() const { return tray_->geometry(); }

QString TrayStatusItem::accessibilityLabel(const State& state) {
  const QString separator = QStringLiteral(" \u00B7 ");
  QString label = QStringLiteral("Corvane") + separator + state.statusTitle;
  if (state.hasUpdate) label += separator + AppLanguageController::localized(QStringLiteral("Update available"));
  return label;
}

QString TrayStatusItem::toolTip() const {
  const auto state = state_();
  QString tip = accessibilityLabel(state);
  if (traffic_.isEnabled()) {
    // While disconnected the line is a fixed zero, whatever rates the controller still holds.
    // Connected, 2048 up and 5 down give "↑ 2.0 KB/s  ↓ 5 B/s".
    const bool connected = state.isConnected;
    tip += QLatin1Char('\n') +
           (connected ? MenuBarTrafficFormatter::uploadLine(traffic_.uploadBytesPerSecond()) : QStringLiteral("↑ 0 B/s")) +
           QStringLiteral("  ") +
           (connected ? MenuBarTrafficFormatter::downloadLine(traffic_.downloadBytesPerSecond())
                      : QStringLiteral("↓ 0 B/s"));
  }
  return tip;
}

void TrayStatusItem::refresh() {
  // One refresh asks for the state three times: here, in toolTip() and in rebuildMenu(). The
  // callback should be cheap and give the same answer within one pass.
  const auto state = state_();
  const auto symbol = icons_.currentIcon().symbolFor(state.isConnected);
  StatusImageColours colours;
  // Read again on each refresh, so a changed palette shows at the next one.
  colours.label = QGuiApplication::palette().color(QPalette::WindowText);
  // The tray shows the symbol alone; the rates are in the tooltip.
  image_ = MenuBarStatusRenderer::renderImage(&bundled_symbol, symbol, state.hasUpdate, colours);
  // image_ keeps the untinted drawing for image(); only the copy given to the tray is tinted. A
  // badged image passes through unchanged, as its symbol already got the label colour above.
  tray_->setIcon(square_icon(MenuBarStatusRenderer::tinted(image_, colours.label)));
  tray_->setToolTip(toolTip());
  rebuildMenu();
}

// Changes the existing actions in place, which keeps their connections, and looks up the texts
// anew so that a language change is picked up.
void TrayStatusItem::rebuildMenu() {
  const auto state = state_();
  open_->setText(AppLanguageController::localized(QStringLiteral("Open Corvane")));
  toggle_->setText(state.primaryActionTitle);
  toggle_->setEnabled(state.canToggleConnection);
  settings_->setText(AppLanguageController::localized(QStringLiteral("Settings…")));
  quit_->setText(AppLanguageController::localized(QStringLiteral("Quit Corvane")));
}

}  // namespace app
