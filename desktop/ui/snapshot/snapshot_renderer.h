#pragma once

#include <memory>

#include <QImage>
#include <QList>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

class QQuickItem;

namespace app::ui {

class FixtureModel;

// What one rendering shows: a named view (or a QML file), the model state
// it reads, the appearance and the reduce-motion option.
struct SnapshotRequest {
  QString view = QStringLiteral("gallery");
  QString fixture_path;  // empty: the view's own fixture
  bool dark = false;
  bool reduce_motion = false;
  QSize size;  // empty: the view's own size
  // "zh-Hans" renders with the Simplified Chinese table; empty: the
  // view's usual table (see SnapshotRenderer::render).
  QString language;
  // Virtual time the view's animations run before the picture is taken;
  // springs and fades have settled by then, endless ones stand at a fixed
  // phase.
  int settle_ms = 2000;
  // Properties set on the view's root before it shows ("selectedSection"
  // of the window's content ...).
  QVariantMap root_properties;
  // Endless animations (spinners, the luminous bar) stand still unless
  // this is false, when they run as in the application.
  bool still_endless_animations = true;
  // After settling and the picture, further virtual time during which the
  // frames the window draws are counted (Snapshot::idle_frames).
  int count_frames_ms = 0;
};

// One element of the rendered tree, for structure checks.
struct ItemFacts {
  QString object_name;
  QString path;  // the named ancestors' and its own objectName, joined by "/"
  bool visible = false;  // the item and all its ancestors
  bool enabled = false;
  bool has_text = false;
  QString text;
  QRectF scene_rect;  // in the window's coordinates
  // The part of it that shows: cut by the window and by every ancestor
  // that clips its children.
  QRectF shown_rect;
  bool truncated = false;  // a text cut short by its elide or line count
};

struct Snapshot {
  QImage image;
  QList<ItemFacts> items;  // every item with an objectName, in tree order
  QStringList warnings;    // QML warnings while loading and rendering
  // The text of every visible label, named or not (field placeholders
  // and buttons' titles among them; not what a field holds), in tree order.
  QStringList shown_texts;
  // Controls (buttons, text fields) without an objectName, by the class
  // and the nearest named ancestor.
  QStringList unnamed_controls;
  // Frames drawn during SnapshotRequest::count_frames_ms.
  int counted_frames = 0;
};

// The views the harness can load by name: "gallery" ...
QStringList snapshot_view_names();
// The QML file of a named view, or the view taken as a file path.
QUrl snapshot_view_url(const QString& view);
// The fixture a named view reads when none is given.
QString snapshot_default_fixture(const QString& view);
// "gallery-light.png", "gallery-dark-reduced-motion.png" ...
QString snapshot_file_name(const SnapshotRequest& request);

// Renders views offscreen with the software renderer on a virtual
// animation clock, so the same request gives the same pixels every time.
// Needs a QGuiApplication with the offscreen platform and the bundled face
// (see prepare_snapshot_environment).
class SnapshotRenderer {
 public:
  SnapshotRenderer();
  ~SnapshotRenderer();

  // The rendering, or an empty image with `error` set.
  Snapshot render(const SnapshotRequest& request, QString* error);

 private:
  Snapshot render_once(const SnapshotRequest& request, QString* error);

  struct State;
  std::unique_ptr<State> state_;
};

// Sets the platform, renderer and DPI variables a deterministic rendering
// needs; call before the QGuiApplication is created. Answers false, with
// the reason, when the offscreen platform plugin is missing.
bool prepare_snapshot_environment(QString* reason);

}  // namespace app::ui
